#pragma once

#include "displaysets/DisplaySet.h"
#include "imaging/VolumeViewportServiceBase.h"

#include <QCoroTask>

#include <optional>

namespace tavorin {

// The fusion mode: the marked CT and PT as volumes in a 2 x 2 grid: the CT (fusion-1-1), the PT
// inverted on white (fusion-1-2), the PT in colour over the CT (fusion-2-1) and a sagittal
// maximum-intensity projection of the PT that the wheel turns (fusion-2-2). The viewports share
// the two cached volumes. One instance for the whole run, reached through shared(); UI thread only.
class FusionViewportService : public VolumeViewportServiceBase {
    Q_OBJECT

public:
    static FusionViewportService &shared();

    // Runs once at start-up, in the fixed order of the service registry.
    QCoro::Task<> init();

    // The item's list by its display-set type from the marked series (the first CT and the first
    // PT): ct [CT], pt [PT], both [CT, PT]; then loadVolumeViewport. Throws ViewportServiceError
    // without a marked CT and PT.
    QCoro::Task<> loadViewport(ViewportItemPtr item);
    // Selects the first fusion item (fusion-1-1, -1-2, -2-1, -2-2) whose display set holds the
    // image and shows its slice; nothing for an image of another series.
    void jumpToImage(const QString &imageId) override;
    // Binds the item to its view's element: whenever the mode is fusion (now, and at each later
    // switch to it) loads the marked pair; the engine viewport goes when the element does.
    void useViewportElement(const ViewportItemPtr &item, QObject *element);

    // The fusion patient check of a CT and PT the user chose: refuses (AppError
    // "fusionDifferentPatients", toast) a pair of different patients; gives the warning to show
    // when their frames of reference differ. Nothing to check without both.
    static std::optional<QString> checkFusionPair(const QList<SeriesPtr> &chosen);

private:
    FusionViewportService() = default;
};

} // namespace tavorin
