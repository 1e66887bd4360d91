#pragma once

#include "displaysets/DisplaySet.h"
#include "store/DicomStore.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QSet>

#include <functional>
#include <optional>

namespace tavorin {

// Owns the study/series tree built from the store's tag records: rebuilds it on request, tracks
// how much of each series is in the image cache, prefetches every image (what is on screen first,
// then the selected series, then the rest in tree order), selects the first series once, and
// answers lookups from image ids.
//
// Kinds of change, as signals: dataReplaced (a new tree; prefetch, first selection, analytics
// and the report restore listen), contentChanged (the current lists or series changed in place:
// deletion, selection marks) and seriesProgressChanged (one series' cached share, as images
// arrive: many a second while the prefetch runs, so it names the series). A replacement emits
// the first two.
// One instance for the whole run, reached through shared(); UI thread only.
class DisplaySetService : public QObject {
    Q_OBJECT

public:
    static DisplaySetService &shared();

    // Runs once at start-up, in the fixed order of the service registry.
    QCoro::Task<> init();

    // Rebuilds the tree from the store in the background; returns at once. Each refresh replaces
    // the tree when its own read completes, unless a refresh issued later has already replaced
    // it; a failed read keeps the old tree (and is logged).
    void refreshData();
    // The same, for callers that want to wait for the replacement.
    QCoro::Task<> refreshDataAndWait();

    // The tree; null until the first store read has completed.
    const std::shared_ptr<StudyList> &data() const { return m_data; }
    // Every series, studies in tree order and each study's series in order; empty without a tree.
    QList<SeriesPtr> allSeriesDisplaySets() const;

    void selectDisplaySet(const DisplaySet &set);
    const std::optional<QString> &selectedDisplaySetId() const { return m_selectedId; }
    SeriesPtr getSelectedDisplaySet() const;
    QList<SeriesPtr> getSelectedDisplaySets() const;
    // Sets a series' multi-selection mark (content change).
    void setSelected(const SeriesPtr &series, bool selected);

    SeriesPtr getDisplaySetWithImageId(const QString &imageId) const;
    SeriesPtr getDisplaySetWidthId(const QString &seriesInstanceUid) const;
    std::optional<DicomTagRecord> getInstanceWithImageId(const QString &imageId) const;

    // Removes the series from the tree in place (its study too when it was the last). The store
    // keeps its files until the deletion is committed: by commitDeletion (the undo toast ran
    // out), at the next read of the tree, or when the program ends. Gives the deletion's ticket,
    // 0 when the series was not in the tree (then it leaves the store at once: no undo).
    // Throws DisplaySetError "无数据" without a tree or a study.
    quint64 deleteDisplaySet(const SeriesDisplaySet &set);
    // Puts a deleted series back where it was (its study too); false once it was committed.
    bool undoDeletion(quint64 ticket);
    // Deletes the series from the store, without waiting.
    void commitDeletion(quint64 ticket);
    void commitAllDeletions();
    bool deletionPending(quint64 ticket) const { return m_pendingDeletions.contains(ticket); }

    // Image ids of each series held in the image cache now: entered and not evicted since.
    const QHash<QString, QSet<QString>> &imageCacheMap() const { return m_imageCacheMap; }

    // The listener of IMAGE_CACHE_IMAGE_ADDED. Throws DisplaySetError "不存在序列?" when no series
    // of the tree holds the image.
    void onImageCached(const QString &imageId);
    // The listener of IMAGE_CACHE_IMAGE_REMOVED: the series' progress drops. An image of no
    // series (its series was deleted) is ignored.
    void onImageEvicted(const QString &imageId);

    // The ids of the display sets on screen, asked at each prefetch; none by default (the
    // viewports are above this layer: joined where the program is assembled).
    void setOnScreenIds(std::function<QStringList()> onScreen) { m_onScreen = std::move(onScreen); }
    // Every series in prefetch order: those on screen, the selected one, then the rest in tree
    // order, each once.
    QList<SeriesPtr> seriesInPrefetchOrder() const;

signals:
    void dataReplaced();
    void contentChanged();
    // The series' cachedProgress changed (an image of it entered the image cache).
    void seriesProgressChanged(const QString &seriesId);
    // The list of all series changed: a new tree or a deletion (not progress or marks).
    void allSeriesChanged();
    // The deletion of that ticket reached the store: it can no longer be undone.
    void deletionCommitted(quint64 ticket);
    void selectedDisplaySetIdChanged(const QString &id);
    // These images should be decoded into the cache ahead of viewing, in this order; `ahead`:
    // before those asked for earlier (the selected series). The imaging engine takes them up
    // (connected where the program is assembled).
    void prefetchWanted(const QStringList &imageIds, bool ahead);

private:
    DisplaySetService() = default;
    void replaceData(StudyList studies);
    // The series of the tree, else the one pending deletion, whose images hold it; or null.
    SeriesPtr seriesHoldingImage(const QString &imageId) const;
    // Gives each study the patient fields its first instance's file names: read once per study.
    QCoro::Task<> fillStudyIdentities(const StudyList &studies);

    std::shared_ptr<StudyList> m_data;
    std::optional<QString> m_selectedId;
    QHash<QString, QSet<QString>> m_imageCacheMap;
    std::function<QStringList()> m_onScreen;
    // By Study Instance UID, for the studies of the last tree read.
    QHash<QString, StudyIdentity> m_identities;
    quint64 m_refreshesIssued = 0;
    quint64 m_refreshApplied = 0;
    // A deleted series until the store deletes it: enough to put it back in place.
    struct PendingDeletion {
        SeriesPtr series;
        StudyPtr study;
    };
    // Series ids and "study:" + Study Instance UID -> place in the last tree read.
    QHash<QString, int> m_rank;
    QHash<quint64, PendingDeletion> m_pendingDeletions;
    quint64 m_deletionsIssued = 0;
    bool m_firstSelectionPending = true;
    bool m_initialised = false;
};

} // namespace tavorin
