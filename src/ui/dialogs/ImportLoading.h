#pragma once

#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;

namespace tavorin {

class ProgressRing;

// The import progress: a ring with the value and "Loading..." below it, centred.
class DemoImportLoading : public QWidget {
    Q_OBJECT

public:
    explicit DemoImportLoading(QWidget *parent = nullptr);
    // None shows 0.
    void setProgress(std::optional<int> progress);
    ProgressRing *ring() const { return m_ring; }

private:
    ProgressRing *m_ring;
    QLabel *m_text;
};

// Covers the whole host while an import runs: takes every click and key, keeps the focus
// inside itself and cannot be cancelled unless offerCancel() gave it a Cancel button (then
// Escape presses it). Follows the host's size. Owned by the host.
class ImportLoadingOverlay : public QWidget {
    Q_OBJECT

public:
    explicit ImportLoadingOverlay(QWidget *host);
    DemoImportLoading *content() const { return m_content; }
    void offerCancel();
    QPushButton *cancelButton() const { return m_cancel; }

signals:
    // Once: a second press while the import winds down does nothing.
    void cancelRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool focusNextPrevChild(bool) override { return false; }

private:
    DemoImportLoading *m_content;
    QPushButton *m_cancel = nullptr;
};

} // namespace tavorin
