#pragma once

#include "imaging/ViewportItem.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>

namespace tavorin {

class ObservableValue;
class ViewportServiceBase;

// One toolbar button's model: which view draws it (`btnType`: "layout", "annotation", "action"
// or "toggle"), its key, the message key of its name (translated each time it is read) and its
// icon; layout and toggle buttons also have `selected`. Owned by the ToolbarService; UI thread.
class ToolbarButton : public QObject {
    Q_OBJECT

public:
    ToolbarButton(QString btnType, QString key, QString nameKey, QString icon, bool selected, QObject *parent);

    const QString btnType;
    const QString key;
    const QString nameKey;
    const QString icon;
    // The name in the current language.
    QString name() const;
    bool selected() const { return m_selected; }
    void setSelected(bool selected);

signals:
    void selectedChanged(bool selected);

private:
    bool m_selected = false;
};

// The toolbar: one model per button in seven ordered groups, which buttons are enabled in the
// present mode and for the selected viewport, and every click: the primary mouse tool, one-shot
// actions on the selected viewport, the grid layout and the viewing modes with their
// preconditions. Refusals are AppErrors raised to the caller before anything changes.
// One instance for the whole run, reached through shared(); UI thread only.
class ToolbarService : public QObject {
    Q_OBJECT

public:
    static ToolbarService &shared();

    // Runs once at start-up, in the fixed order of the service registry: the automatic tool
    // choice on mode changes and the reference lines' source follow from here on.
    QCoro::Task<> init();

    // Tool name -> icon of the annotation buttons (17 entries; Probe has none).
    static const QHash<QString, QString> &keyIconMap();

    ToolbarButton *layoutButton;
    ToolbarButton *windowLevelButton, *lengthButton, *bidirectionalButton, *arrowAnnotateButton, *circleROIButton,
        *ellipticalROIButton, *rectangleROIButton, *planarFreehandROIButton, *cobbAngleButton, *angleButton,
        *dragProbeButton, *zoomButton, *magnifyButton, *panButton, *stackScrollButton, *trackballRotateButton,
        *crosshairsButton;
    ToolbarButton *resetButton, *invertButton, *rotateButton, *flipHorizontalButton, *flipVerticalButton,
        *importDemoButton, *helpButton;
    ToolbarButton *referenceLinesButton, *linkButton, *fusionButton, *mprButton, *threeDButton;

    // The seven groups, left to right.
    const QList<QList<ToolbarButton *>> &allButtons() const { return m_groups; }
    ToolbarButton *button(const QString &key) const;
    // The annotation button whose tool drives the primary mouse button (WindowLevel at first).
    ToolbarButton *selectedAnnotationButton() const { return m_selectedAnnotation; }
    // Whether a button is disabled now (annotation and toggle buttons by the mode, action buttons
    // by the last selected viewport); the layout button never is.
    bool isDisabled(const ToolbarButton *button) const;
    // Whether stack viewports scroll together (the link toggle).
    bool isLinked() const { return linkButton->selected(); }

    // Values owned by `view`: the button's disabled state, the selected annotation button's key,
    // the link state; each follows its changes.
    ObservableValue *useButtonDisable(const ToolbarButton *button, QObject *view);
    ObservableValue *useSelectedAnnotationButton(QObject *view);
    ObservableValue *useLinked(QObject *view);

    // Opens or closes the grid picker; AppError "layoutNotSupported" (toast) outside the default mode.
    void clickLayoutButton();
    void deSelectLayoutButton();
    // A row x col grid (1 to 3 each), reported as "Layout Change"; closes the picker.
    void clickLayoutButtonItem(int row, int col);
    // Reports "Tool Click", then makes the button's tool the primary tool of the current mode.
    void clickAnnotationButton(ToolbarButton *button);
    // Reports "Tool Click" (not for help), then runs the action on the selected viewport;
    // nothing without one. Completes when the action has.
    QCoro::Task<> clickActionButton(ToolbarButton *button);
    QCoro::Task<> clickActionButtonForViewport(ViewportItemPtr item, QString key, ViewportServiceBase &service);
    // Reports "Tool Click", then switches reference lines, the link or a viewing mode.
    void clickToggleButton(ToolbarButton *button);

    // What "import-demo" and "help" run; the program supplies them (the dialogs sit above).
    void setDemoImport(std::function<QCoro::Task<>()> run) { m_demoImport = std::move(run); }
    void setHelp(std::function<void()> show) { m_help = std::move(show); }

signals:
    void selectedAnnotationButtonChanged(tavorin::ToolbarButton *button);
    // Some button's disabled state may have changed.
    void enablementChanged();
    void linkedChanged(bool linked);
    // Something the user should know that stops nothing (a fusion of two frames of reference),
    // translated; the program shows it as a warning toast.
    void warning(const QString &text);

private:
    ToolbarService();
    ToolbarButton *add(const char *btnType, const char *key, const char *nameKey, const char *icon, bool selected = false);
    void updateActionEnablement(const ViewportItemPtr &item);
    void followSelectedViewport(const ViewportItemPtr &item);

    QList<QList<ToolbarButton *>> m_groups;
    QHash<QString, ToolbarButton *> m_byKey;
    ToolbarButton *m_selectedAnnotation = nullptr;
    QStringList m_disabledActions; // by the last selected viewport
    ViewportMode m_mode = ViewportMode::Default; // the last mode seen
    std::function<QCoro::Task<>()> m_demoImport;
    std::function<void()> m_help;
    bool m_initialised = false;
};

} // namespace tavorin
