/*
 * Supplies SUV factors for PT images on request. A request goes from the image id to its series in
 * the study tree, from the series' tag rows to one input record per image, and through
 * computeSuvFactors into a map that answers later requests directly. Another module, another
 * modality or an image outside the tree gets an empty std::any.
 */
#include "displaysets/PetScalingProvider.h"

#include "app/Log.h"
#include "displaysets/DisplaySetService.h"
#include "store/StoreImageAccess.h"
#include "toolkit/loading/Image.h"
#include "toolkit/loading/Metadata.h"

namespace tavorin {

QHash<QString, std::optional<SuvFactors>> &PetScalingProvider::dataMap() {
    static QHash<QString, std::optional<SuvFactors>> map;
    return map;
}

SuvInputRecord PetScalingProvider::inputOf(const DicomTagRecord &r) {
    // Values are matched by position, so this order must follow the fields of SuvInputRecord.
    return {r.CorrectedImage,
            r.Units,
            r.SeriesDate,
            r.SeriesTime,
            r.AcquisitionDate,
            r.AcquisitionTime,
            r.DecayCorrection,
            r.PatientWeight,
            r.PatientSize,
            r.PatientSex,
            r.FrameReferenceTime,
            r.ActualFrameDuration,
            r.RadionuclideHalfLife,
            r.RadionuclideTotalDose,
            r.RadiopharmaceuticalStartTime,
            r.RadiopharmaceuticalStartDateTime};
}

QList<SuvInputRecord> PetScalingProvider::inputOf(const SeriesDisplaySet &series) {
    QHash<QString, SuvInputRecord> bySop;
    for (const DicomTagRecord &row : series.instanceList)
        bySop.insert(row.SOPInstanceUID.value_or(QString()), inputOf(row));
    QList<SuvInputRecord> records;
    records.reserve(series.imageIdList.size());
    // An id without a row still adds a default record, which keeps records and image ids aligned.
    for (const QString &id : series.imageIdList)
        records << bySop.value(parseStoreImageId(id).SopInstanceUID);
    return records;
}

namespace {

std::any answer(const SuvFactors &f) { return f; }

} // namespace

std::any PetScalingProvider::get(const QString &module, const QString &imageId) {
    if (module != toolkit::modules::scaling)
        return {};
    const DisplaySetService &sets = DisplaySetService::shared();
    const SeriesPtr series = sets.getDisplaySetWithImageId(imageId);
    const std::optional<DicomTagRecord> instance = sets.getInstanceWithImageId(imageId);
    if (!series || !instance || series->Modality != QLatin1String("PT"))
        return {};
    auto &map = dataMap();
    if (const auto known = map.constFind(imageId); known != map.constEnd() && known->has_value())
        return answer(**known);

    try {
        const QList<SuvFactors> factors = computeSuvFactors(inputOf(*series));
        // Factors are paired with image ids by position, which relies on inputOf giving one record
        // per id in the same order.
        for (qsizetype i = 0; i < factors.size(); ++i)
            map.insert(series->imageIdList[i], factors[i]);
        return answer(map.value(imageId).value());
    } catch (const SuvError &e) {
        // Only the image asked for is marked; an empty entry fails the has_value() test above, so
        // the next request computes again.
        map.insert(imageId, std::nullopt);
        // English: "a data problem, the SUV value cannot be computed"
        qCWarning(lcApp).noquote() << "数据问题,无法计算svu值===>" << e.what();
        return {};
    }
}

} // namespace tavorin
