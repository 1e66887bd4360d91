#include "displaysets/DisplaySetService.h"

#include "app/DecodeJournal.h"

#include "app/Async.h"
#include "app/Log.h"
#include "store/DicomStore.h"
#include "store/StoreImageAccess.h"
#include "toolkit/loading/Events.h"

#include <QCoreApplication>

#include <limits>

namespace tavorin {

namespace {

QCoro::Task<> refreshInBackground(DisplaySetService *service) {
    QCoro::Task<> refreshing = service->refreshDataAndWait();
    co_await refreshing;
}

} // namespace

DisplaySetService &DisplaySetService::shared() {
    static DisplaySetService *instance = new DisplaySetService;
    return *instance;
}

QCoro::Task<> DisplaySetService::init() {
    if (m_initialised)
        co_return;
    m_initialised = true;
    // Deletions still open for undo are carried out before the program ends.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [this] {
            commitAllDeletions();
            DicomStore::shared().flush();
        });
    // A failure of the listener is a plain error: logged, nothing shown.
    connect(&toolkit::Events::shared(), &toolkit::Events::imageCacheImageAdded, this,
            guarded([this](const QString &imageId) { onImageCached(imageId); }));
    connect(&toolkit::Events::shared(), &toolkit::Events::imageCacheImageRemoved, this,
            guarded([this](const QString &imageId) { onImageEvicted(imageId); }));
    // Every new tree is prefetched whole, in prefetch order, as far as the image cache holds it;
    // images already cached are found at once. Not after a run that died decoding: series then
    // load when they are opened.
    connect(this, &DisplaySetService::dataReplaced, this, [this] {
        QStringList ids;
        for (const SeriesPtr &series : seriesInPrefetchOrder())
            ids << series->imageIdList;
        if (DecodeJournal::shared().previousRunEndedInDecoding()) {
            qCInfo(lcApp) << "automatic prefetch skipped for" << ids.size() << "images";
            return;
        }
        qCInfo(lcApp) << "prefetching" << ids.size() << "images";
        emit prefetchWanted(ids, false);
    });
    // A series selected while the prefetch runs goes before the rest still queued.
    connect(this, &DisplaySetService::selectedDisplaySetIdChanged, this, [this] {
        const SeriesPtr series = getSelectedDisplaySet();
        if (series && !series->cachedDone() && series->hasImages() && !DecodeJournal::shared().previousRunEndedInDecoding())
            emit prefetchWanted(series->imageIdList, true);
    });
    // The first series is selected once, as soon as it exists, unless something was selected first.
    const auto selectFirst = [this] {
        if (!m_firstSelectionPending || !m_data || m_data->isEmpty() || m_data->first()->seriesList.isEmpty())
            return;
        selectDisplaySet(*m_data->first()->seriesList.first());
    };
    connect(this, &DisplaySetService::dataReplaced, this, selectFirst);
    // Read only now: a read that completes at once replaces the tree inside this call, and the
    // subscriptions above must see it.
    refreshData();
    selectFirst();
    co_return;
}

void DisplaySetService::refreshData() { detach(refreshInBackground(this)); }

QCoro::Task<> DisplaySetService::refreshDataAndWait() {
    // A tree read fresh from the store cannot put deleted series back: they go for good now.
    commitAllDeletions();
    const quint64 ticket = ++m_refreshesIssued;
    QList<DicomTagRecord> rows;
    try {
        QCoro::Task<QList<DicomTagRecord>> reading = DicomStore::shared().getAllIndexedDBDicomTags();
        rows = co_await reading;
    } catch (const std::exception &e) {
        qCWarning(lcApp) << "the study tree keeps its old state: the store read failed:" << e.what();
        co_return;
    }
    StudyList studies = buildStudyTree(rows);
    QCoro::Task<> identifying = fillStudyIdentities(studies);
    co_await identifying;
    // A read issued before the tree on screen was read is older than it: it does not replace it.
    if (ticket < m_refreshApplied)
        co_return;
    m_refreshApplied = ticket;
    replaceData(std::move(studies));
}

QCoro::Task<> DisplaySetService::fillStudyIdentities(const StudyList &studies) {
    QStringList unread;
    QHash<QString, QString> studyOf; // SOP Instance UID -> Study Instance UID
    for (const StudyPtr &study : studies) {
        if (m_identities.contains(study->StudyInstanceUID))
            continue;
        const DicomTagRecord &first = study->seriesList.first()->instanceList.first();
        const QString sop = first.SOPInstanceUID.value_or(QString());
        unread << sop;
        studyOf.insert(sop, study->StudyInstanceUID);
    }
    if (!unread.isEmpty()) {
        try {
            QCoro::Task<QHash<QString, StudyIdentity>> reading = DicomStore::shared().getStudyIdentities(unread);
            const QHash<QString, StudyIdentity> read = co_await reading;
            // A study whose file names no patient is not asked again in this run.
            for (const QString &sop : std::as_const(unread))
                m_identities.insert(studyOf.value(sop), read.value(sop));
        } catch (const std::exception &e) {
            qCWarning(lcApp) << "studies are found by their tag rows only: the store read failed:" << e.what();
        }
    }
    QSet<QString> present;
    for (const StudyPtr &study : studies) {
        const StudyIdentity identity = m_identities.value(study->StudyInstanceUID);
        study->patientName = identity.patientName;
        study->patientId = identity.patientId;
        study->accessionNumber = identity.accessionNumber;
        present.insert(study->StudyInstanceUID);
    }
    m_identities.removeIf([&](const auto &entry) { return !present.contains(entry.key()); });
}

void DisplaySetService::replaceData(StudyList studies) {
    // Places in tree order, for putting deleted series back where they were.
    m_rank.clear();
    int next = 0;
    for (const StudyPtr &study : studies) {
        m_rank.insert(QStringLiteral("study:") + study->StudyInstanceUID, next++);
        for (const SeriesPtr &series : study->seriesList)
            m_rank.insert(series->id, next++);
    }
    // A deletion made while this tree was being read is still open for undo: it stays out.
    for (const PendingDeletion &pending : std::as_const(m_pendingDeletions)) {
        for (const StudyPtr &study : studies)
            study->seriesList.removeIf([&](const SeriesPtr &s) { return s->id == pending.series->id; });
    }
    studies.removeIf([](const StudyPtr &study) { return study->seriesList.isEmpty(); });
    for (const StudyPtr &study : studies)
        for (const SeriesPtr &series : study->seriesList)
            if (const auto seen = m_imageCacheMap.constFind(series->id); seen != m_imageCacheMap.constEnd())
                series->cachedProgress = cachedProgressPercent(seen->size(), series->imageIdList.size());
    m_data = std::make_shared<StudyList>(std::move(studies));
    emit dataReplaced();
    emit allSeriesChanged();
    emit contentChanged();
}

QList<SeriesPtr> DisplaySetService::seriesInPrefetchOrder() const {
    const QList<SeriesPtr> all = allSeriesDisplaySets();
    QStringList first = m_onScreen ? m_onScreen() : QStringList();
    if (m_selectedId)
        first << *m_selectedId;
    QList<SeriesPtr> ordered;
    QSet<QString> taken;
    for (const QString &id : std::as_const(first))
        for (const SeriesPtr &series : all)
            if (series->id == id && !taken.contains(id)) {
                ordered << series;
                taken.insert(id);
            }
    for (const SeriesPtr &series : all)
        if (!taken.contains(series->id))
            ordered << series;
    return ordered;
}

QList<SeriesPtr> DisplaySetService::allSeriesDisplaySets() const {
    QList<SeriesPtr> all;
    if (m_data)
        for (const StudyPtr &study : *m_data)
            all << study->seriesList;
    return all;
}

void DisplaySetService::selectDisplaySet(const DisplaySet &set) {
    if (m_selectedId == set.id)
        return;
    m_selectedId = set.id;
    m_firstSelectionPending = false;
    emit selectedDisplaySetIdChanged(set.id);
}

SeriesPtr DisplaySetService::getSelectedDisplaySet() const {
    if (!m_selectedId)
        return nullptr;
    for (const SeriesPtr &series : allSeriesDisplaySets())
        if (series->id == *m_selectedId)
            return series;
    return nullptr;
}

QList<SeriesPtr> DisplaySetService::getSelectedDisplaySets() const {
    QList<SeriesPtr> marked;
    for (const SeriesPtr &series : allSeriesDisplaySets())
        if (series->selected)
            marked << series;
    return marked;
}

void DisplaySetService::setSelected(const SeriesPtr &series, bool selected) {
    if (series->selected == selected)
        return;
    series->selected = selected;
    emit contentChanged();
}

SeriesPtr DisplaySetService::getDisplaySetWithImageId(const QString &imageId) const {
    if (!m_data)
        return nullptr;
    const StoreImageIdParts parts = parseStoreImageId(imageId);
    for (const StudyPtr &study : *m_data) {
        if (study->StudyInstanceUID != parts.StudyInstanceUID)
            continue;
        for (const SeriesPtr &series : study->seriesList)
            if (series->SeriesInstanceUID == parts.SeriesInstanceUID)
                return series;
        return nullptr; // the first matching study wins
    }
    return nullptr;
}

SeriesPtr DisplaySetService::getDisplaySetWidthId(const QString &seriesInstanceUid) const {
    for (const SeriesPtr &series : allSeriesDisplaySets())
        if (series->SeriesInstanceUID == seriesInstanceUid)
            return series;
    return nullptr;
}

std::optional<DicomTagRecord> DisplaySetService::getInstanceWithImageId(const QString &imageId) const {
    const SeriesPtr series = getDisplaySetWithImageId(imageId);
    if (!series)
        return std::nullopt;
    const QString sop = parseStoreImageId(imageId).SopInstanceUID;
    for (const DicomTagRecord &row : series->instanceList)
        if (row.SOPInstanceUID == sop)
            return row;
    return std::nullopt;
}

quint64 DisplaySetService::deleteDisplaySet(const SeriesDisplaySet &set) {
    if (!m_data)
        // English: "no data"
        throw DisplaySetError("无数据");
    const auto study = std::find_if(m_data->begin(), m_data->end(),
                                    [&](const StudyPtr &s) { return s->StudyInstanceUID == set.StudyInstanceUID; });
    if (study == m_data->end())
        // English: "no data"
        throw DisplaySetError("无数据");
    const QString id = set.id; // `set` may be one of the removed
    PendingDeletion pending;
    pending.study = *study;
    QList<SeriesPtr> &list = (*study)->seriesList;
    for (const SeriesPtr &s : list)
        if (s->id == id)
            pending.series = s;
    list.removeIf([&](const SeriesPtr &s) { return s->id == id; });
    if (list.isEmpty())
        m_data->erase(study);
    quint64 ticket = 0;
    if (pending.series) {
        ticket = ++m_deletionsIssued;
        m_pendingDeletions.insert(ticket, pending);
    } else {
        DicomStore::shared().deleteSeries(set.SeriesInstanceUID); // not in the tree: nothing to undo
    }
    emit allSeriesChanged();
    emit contentChanged();
    return ticket;
}

bool DisplaySetService::undoDeletion(quint64 ticket) {
    const auto found = m_pendingDeletions.constFind(ticket);
    if (found == m_pendingDeletions.constEnd() || !m_data)
        return false;
    const PendingDeletion pending = *found;
    m_pendingDeletions.erase(found);
    // Back in the study of the tree now on screen (it may have been read again meanwhile), at
    // its place in tree order, whatever else was deleted or put back since.
    const auto byRank = [this](const QString &key) { return m_rank.value(key, std::numeric_limits<int>::max()); };
    StudyPtr study;
    for (const StudyPtr &s : *m_data)
        if (s->StudyInstanceUID == pending.study->StudyInstanceUID)
            study = s;
    if (!study) {
        study = pending.study;
        study->seriesList.clear();
        const int rank = byRank(QStringLiteral("study:") + study->StudyInstanceUID);
        const auto at = std::find_if(m_data->begin(), m_data->end(), [&](const StudyPtr &s) {
            return byRank(QStringLiteral("study:") + s->StudyInstanceUID) > rank;
        });
        m_data->insert(at, study);
    }
    const int rank = byRank(pending.series->id);
    const auto at = std::find_if(study->seriesList.begin(), study->seriesList.end(),
                                 [&](const SeriesPtr &s) { return byRank(s->id) > rank; });
    study->seriesList.insert(at, pending.series);
    // Its images kept arriving meanwhile; those not yet cached are asked for again.
    const SeriesPtr &series = pending.series;
    series->cachedProgress = cachedProgressPercent(m_imageCacheMap.value(series->id).size(), series->imageIdList.size());
    if (!series->cachedDone() && series->hasImages() && !DecodeJournal::shared().previousRunEndedInDecoding())
        emit prefetchWanted(series->imageIdList, false);
    emit allSeriesChanged();
    emit contentChanged();
    return true;
}

void DisplaySetService::commitDeletion(quint64 ticket) {
    const auto found = m_pendingDeletions.constFind(ticket);
    if (found == m_pendingDeletions.constEnd())
        return;
    const QString uid = found->series->SeriesInstanceUID;
    m_pendingDeletions.erase(found);
    DicomStore::shared().deleteSeries(uid);
    emit deletionCommitted(ticket);
}

void DisplaySetService::commitAllDeletions() {
    for (const quint64 ticket : m_pendingDeletions.keys())
        commitDeletion(ticket);
}

SeriesPtr DisplaySetService::seriesHoldingImage(const QString &imageId) const {
    if (SeriesPtr series = getDisplaySetWithImageId(imageId))
        return series;
    // a series deleted but still open for undo keeps its progress
    for (const PendingDeletion &pending : std::as_const(m_pendingDeletions))
        if (pending.series->imageIdList.contains(imageId))
            return pending.series;
    return nullptr;
}

void DisplaySetService::onImageEvicted(const QString &imageId) {
    const SeriesPtr series = seriesHoldingImage(imageId);
    if (!series)
        return;
    const auto seen = m_imageCacheMap.find(series->id);
    if (seen == m_imageCacheMap.end() || !seen->remove(imageId))
        return;
    const int progress = cachedProgressPercent(seen->size(), series->imageIdList.size());
    if (progress != series->cachedProgress) {
        series->cachedProgress = progress;
        emit seriesProgressChanged(series->id);
    }
}

void DisplaySetService::onImageCached(const QString &imageId) {
    const SeriesPtr series = seriesHoldingImage(imageId);
    if (!series)
        // English: "no such series?"
        throw DisplaySetError("不存在序列?");
    QSet<QString> &seen = m_imageCacheMap[series->id];
    seen.insert(imageId);
    const int progress = cachedProgressPercent(seen.size(), series->imageIdList.size());
    if (progress != series->cachedProgress) {
        series->cachedProgress = progress;
        emit seriesProgressChanged(series->id);
    }
}

} // namespace tavorin
