#pragma once

#include "imaging/ViewportItem.h"
#include "toolkit/tools/Tool.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QVariantMap>

#include <memory>
#include <stdexcept>

namespace tavorin {

namespace toolkit {
class ToolGroup;
}

// One line of a group's tool list: the tool, its initial state, bindings and configuration.
struct ToolGroupEntry {
    QString toolName;
    QString state; // "active", "passive", "enable", "disable"
    QVariantMap toolConfiguration;
    QList<toolkit::MouseBinding> toolBindingsOption;
};

// A missing tool group; its fixed text only reaches the log.
class ToolGroupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The tool groups of every mode: created at start-up with their tools, states and mouse map;
// each viewport joins its group when the toolkit enables it; afterwards only the tool on the
// primary button changes. Membership is decided by the entry lists, never by the toolkit.
// One instance for the whole run, reached through shared(); UI thread only.
class ToolGroupService : public QObject {
    Q_OBJECT

public:
    static ToolGroupService &shared();

    // Runs once at start-up, in the fixed order of the service registry.
    QCoro::Task<> init();

    static QList<ToolGroupEntry> toolEntriesForGroup(const QString &groupId);
    // The 21 tool kinds registered with the toolkit, in registration order.
    static QStringList registeredToolNames();
    // The annotation style merged into the toolkit's default at start-up.
    static QVariantMap annotationStyle();
    // A tool of that kind with the configuration the group "normal" gives it (texts, callbacks),
    // for measuring outside a viewport; none for a name the toolkit does not know.
    static std::unique_ptr<toolkit::Tool> createConfiguredTool(const QString &toolName);
    static QStringList groupIdsForMode(ViewportMode mode);

    bool hasToolInGroup(const QString &groupId, const QString &toolName) const;
    bool setToolEnabled(const QString &groupId, const QString &toolName);
    bool setToolActive(const QString &groupId, const QString &toolName, const QList<toolkit::MouseBinding> &bindings);
    bool setToolPassive(const QString &groupId, const QString &toolName);
    bool setToolDisabled(const QString &groupId, const QString &toolName);
    // Makes the tool the one on the plain primary button; false when it already is, or when the
    // group lacks it (then the primary button does nothing in that group).
    bool setPrimaryToolActive(const QString &groupId, const QString &toolName);
    // The same in every group of the current mode; an AppError "toolNotSupported" (toast) when
    // none of them holds the tool.
    bool setPrimaryToolActiveForCurrentMode(const QString &toolName);
    // Throws "找不到当前的工具组,请查看init方法有无正确注册toolGroup:" + id when there is none.
    toolkit::ToolGroup *getToolGroup(const QString &groupId) const;
    void addToolGroupToViewport(const QString &groupId, const QString &viewportId);
    void setSourceViewportForReferenceLinesTool(const ViewportItem &viewport);

private:
    ToolGroupService() = default;
    void onElementEnabled(const QString &viewportId);
    bool m_initialised = false;
};

} // namespace tavorin
