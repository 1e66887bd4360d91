// Time from a double click on a series cell to that series' first image drawn in a stack canvas,
// in the viewer as it runs. Shared by the first-image and scale benchmarks; UI thread only.
#pragma once

#include "displaysets/DisplaySet.h"
#include "imaging/ObservableValue.h"
#include "imaging/ViewportReadouts.h"
#include "ui/series/SeriesPanel.h"
#include "ui/viewing/StackView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <optional>

namespace tavorin::bench {

// Ends `loop` once a stack canvas showing `seriesUid` has been painted and the event loop is
// back: the first image is on screen.
class FirstPaint : public QObject {
public:
    FirstPaint(QString seriesUid, QEventLoop *loop) : m_series(std::move(seriesUid)), m_loop(loop) {}

    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() != QEvent::Paint || m_seen)
            return false;
        auto *canvas = qobject_cast<StackCanvas *>(watched);
        if (!canvas || !canvas->currentImage || canvas->currentImage->isNone())
            return false;
        const std::optional<DicomTagRecord> &instance = canvas->currentImage->as<CurrentImageInfo>().instance;
        if (!instance || instance->SeriesInstanceUID != m_series)
            return false;
        m_seen = true;
        QTimer::singleShot(0, m_loop, &QEventLoop::quit);
        return false;
    }

    bool seen() const { return m_seen; }

private:
    QString m_series;
    QEventLoop *m_loop;
    bool m_seen = false;
};

// Milliseconds from a double click on the cell to its series' first image drawn; none when it is
// not drawn within `timeoutMs`.
inline std::optional<double> doubleClickToFirstImage(SeriesCell *cell, int timeoutMs) {
    QEventLoop loop;
    FirstPaint watcher(cell->series()->SeriesInstanceUID, &loop);
    qApp->installEventFilter(&watcher);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    QElapsedTimer clock;
    clock.start();
    QTest::mouseDClick(cell, Qt::LeftButton, Qt::NoModifier, cell->rect().center());
    loop.exec();
    const double ms = clock.nsecsElapsed() / 1e6;
    qApp->removeEventFilter(&watcher);
    if (!watcher.seen())
        return std::nullopt;
    return ms;
}

} // namespace tavorin::bench
