#pragma once

#include <QObject>
#include <QVariant>

namespace tavorin {

// A value a view observes: owned by the view (its parent), so the binding ends with the view.
// Holds none (an invalid QVariant) or a value. UI thread only.
class ObservableValue : public QObject {
    Q_OBJECT

public:
    explicit ObservableValue(QObject *view, QVariant initial = {}) : QObject(view), m_value(std::move(initial)) {}

    const QVariant &value() const { return m_value; }
    template <typename T>
    T as() const { return m_value.value<T>(); }
    bool isNone() const { return !m_value.isValid(); }

    void set(const QVariant &value) {
        if (value == m_value && value.isValid() == m_value.isValid())
            return;
        m_value = value;
        emit changed(m_value);
    }

signals:
    void changed(const QVariant &value);

private:
    QVariant m_value;
};

} // namespace tavorin
