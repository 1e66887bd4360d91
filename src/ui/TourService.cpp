#include "ui/TourService.h"

#include "app/Profile.h"
#include "i18n/Localisation.h"
#include "ui/App.h"

#include <QEvent>
#include <QTimer>

namespace tavorin {

namespace {

// Waits for a view to be shown, then calls back once (at once when it is already on screen).
class WhenShown : public QObject {
public:
    WhenShown(QWidget *view, std::function<void()> then) : QObject(view), m_view(view), m_then(std::move(then)) {
        if (view->isVisible())
            QTimer::singleShot(0, this, [this] { fire(); });
        else
            view->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched == m_view && event->type() == QEvent::Show)
            QTimer::singleShot(0, this, [this] { fire(); });
        return false;
    }

private:
    void fire() {
        if (!m_fired && m_view->isVisible()) {
            m_fired = true;
            m_then();
            deleteLater();
        }
    }
    QWidget *m_view;
    std::function<void()> m_then;
    bool m_fired = false;
};

} // namespace

TourService &TourService::shared() {
    static TourService *instance = new TourService;
    return *instance;
}

TourService::TourService() {
    // The tours exist from the start; init gives them their steps.
    m_tours = {{QStringLiteral("start-tour"), QStringLiteral("start-tour"), {}, {}},
               {QStringLiteral("presets-tour"), QStringLiteral("tour-presets"), {}, {}}};
}

QCoro::Task<> TourService::init() {
    Tour &start = m_tours[0];
    Tour &presets = m_tours[1];
    if (start.steps.isEmpty()) {
        start.steps = {{"left-panel", "tour.leftPanel", "tour-left-panel", TourSide::Right, "tour.nextStep"},
                       {"middle-panel", "tour.middlePanel", "tour-middle-panel", TourSide::None, "tour.nextStep"},
                       {"right-panel", "tour.rightPanel", "tour-right-panel", TourSide::Right, "tour.nextStep"},
                       {"tour-tab", "tour.tabStep", "tour-tab", TourSide::Below, "tour.nextStep"},
                       {"tour-btn-import-demo", "tour.importDemo", "tour-btn-import-demo", TourSide::Below, "tour.finish"}};
        presets.steps = {{"tour-presets", "tour.preset", "tour-presets", TourSide::Left, "tour.finish"}};
    }
    // The language of this start, whatever is chosen later.
    for (Tour &each : m_tours) {
        each.views.clear();
        for (const Step &s : each.steps)
            each.views.append({t(s.textKey), s.anchor, s.side, t(s.buttonKey)});
    }
    co_return;
}

const TourService::Tour *TourService::tour(const QString &id) const {
    for (const Tour &t : m_tours)
        if (t.id == id)
            return &t;
    return nullptr;
}

void TourService::useStartTour(QWidget *view) { useTour(QStringLiteral("start-tour"), view); }

void TourService::useStartPresets(QWidget *view) { useTour(QStringLiteral("presets-tour"), view); }

void TourService::useTour(const QString &id, QWidget *view) {
    const Tour *found = tour(id);
    if (!found || !view || !Profile::shared().value(found->mark).isEmpty())
        return;
    new WhenShown(view, [this, id, view] { start(id, view->window()); });
}

void TourService::start(const QString &id, QWidget *window) {
    const Tour *found = tour(id);
    // One tour at a time; a mark set meanwhile (another view started it) wins.
    if (!found || found->views.isEmpty() || m_overlay || !Profile::shared().value(found->mark).isEmpty())
        return;
    m_running = id;
    // Over the viewer's screen but under its dialogs' layer, so a dialog opened from the tour's
    // opening (help, the import overlay) stands above the dim.
    App *app = window->findChild<App *>();
    m_overlay = app ? new TourOverlay(app, found->views, app->dialogs()) : new TourOverlay(window, found->views);
    connect(m_overlay, &TourOverlay::ended, this, [this, id](bool completed) { emit tourEnded(id, completed); });
    m_overlay->showStep(0);
    Profile::shared().setValue(found->mark, QStringLiteral("loaded"));
    emit tourStarted(id);
}

} // namespace tavorin
