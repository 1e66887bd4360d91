#pragma once

#include "ui/kit/TourOverlay.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

namespace tavorin {

// The guided tours shown on first use: "start-tour" over the series panel, viewing area,
// measurement panel, tab bar and import-demo button, and "presets-tour" over a 3D view's preset
// list. Each runs at most once per profile: its mark in the settings ("start-tour",
// "tour-presets") is written as soon as it has started, so a tour abandoned or cut short by
// closing the window does not come back either. Step texts keep the language of the start.
// One instance for the whole run, reached through shared(); UI thread only.
class TourService : public QObject {
    Q_OBJECT

public:
    struct Step {
        QString id;
        QString textKey;
        QString anchor; // the object name of the target widget
        TourSide side;
        QString buttonKey;
    };
    struct Tour {
        QString id;
        QString mark; // the settings key
        QList<Step> steps;
        QList<TourStepView> views; // translated at init
    };

    static TourService &shared();

    // Runs once at start-up, in the fixed order of the service registry: adds the steps.
    QCoro::Task<> init();

    // Starts "start-tour" over `view`'s window once `view` is on screen, unless its mark is set.
    void useStartTour(QWidget *view);
    // The same for "presets-tour" and a 3D view's preset control.
    void useStartPresets(QWidget *view);

    // The overlay of the tour running now, or null.
    TourOverlay *overlay() const { return m_overlay; }
    QString runningTour() const { return m_overlay ? m_running : QString(); }
    const Tour *tour(const QString &id) const;

signals:
    void tourStarted(const QString &id);
    void tourEnded(const QString &id, bool completed);

private:
    TourService();
    void useTour(const QString &id, QWidget *view);
    void start(const QString &id, QWidget *window);

    QList<Tour> m_tours;
    QPointer<TourOverlay> m_overlay;
    QString m_running;
};

} // namespace tavorin
