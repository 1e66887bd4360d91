/*
 * Computes the factors that turn the stored PET values of a series into standardized uptake
 * values. The readers convert date and time texts to seconds since 1970-01-01, without a time
 * zone, and give nothing for malformed text. computeSuvFactors first checks that the records
 * agree, then finds the scan and injection instants, decays the injected dose over the time
 * between them and scales by body measures. Input it cannot do without ends in a thrown SuvError,
 * while a missing size or sex only leaves out the factors that need it.
 */
#include "displaysets/SuvFactors.h"

#include "app/Log.h"

#include <QDate>

#include <cmath>

namespace tavorin {

namespace {

// Accepts ASCII digits only, unlike QChar::isDigit, and refuses empty text.
bool allDigits(QStringView text) {
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return !text.isEmpty();
}

// Being noreturn, it lets the code after a check dereference the optional that was just tested.
[[noreturn]] void fail(const QString &reason) { throw SuvError(reason.toStdString()); }

std::optional<double> instant(const std::optional<QString> &date, const std::optional<QString> &time) {
    if (!date || !time)
        return std::nullopt;
    const std::optional<double> d = readDicomDate(*date), t = readDicomTime(*time);
    if (!d || !t)
        return std::nullopt;
    return *d + *t;
}

} // namespace

std::optional<double> readDicomDate(const QString &text) {
    if (text.size() != 8 || !allDigits(text))
        return std::nullopt;
    const QDate date(text.left(4).toInt(), text.mid(4, 2).toInt(), text.mid(6, 2).toInt());
    if (!date.isValid())
        return std::nullopt;
    // Whole days times 86400 give midnight of that day: "19700102" is 86400, and earlier years
    // than 1970 are negative.
    return double(QDate(1970, 1, 1).daysTo(date)) * 86400.0;
}

std::optional<double> readDicomTime(const QString &text) {
    if (text.size() < 2)
        return std::nullopt;
    const qsizetype whole = std::min<qsizetype>(text.size(), 6);
    // Hours, minutes and seconds come as full pairs: "0915" is 33300 seconds, while "091" is
    // refused. "0915.5" fails too, because a fraction may follow only after the seconds.
    if (whole % 2 != 0 || !allDigits(QStringView(text).left(whole)))
        return std::nullopt;
    const int hours = text.left(2).toInt();
    const int minutes = whole >= 4 ? text.mid(2, 2).toInt() : 0;
    const int seconds = whole >= 6 ? text.mid(4, 2).toInt() : 0;
    if (hours > 23 || minutes > 59 || seconds > 59)
        return std::nullopt;
    double fraction = 0;
    if (text.size() > 6) {
        // A separator in the seventh position, then up to six digits.
        const QStringView digits = QStringView(text).mid(7);
        if (text[6] != QLatin1Char('.') || digits.size() > 6 || (!digits.isEmpty() && !allDigits(digits)))
            return std::nullopt;
        // The digit count sets the scale: in "091530.25" the 25 is divided by 100, giving 33330.25
        // in all. A bare trailing point adds nothing.
        if (!digits.isEmpty())
            fraction = digits.toString().toDouble() / std::pow(10.0, double(digits.size()));
    }
    return hours * 3600.0 + minutes * 60.0 + seconds + fraction;
}

std::optional<double> readDicomDateTime(const QString &text) {
    if (text.size() < 8)
        return std::nullopt;
    // A date with no time after it gives nothing, and so does a time with a zone suffix such as
    // +0100, since the time reader refuses the extra characters.
    return instant(text.left(8), text.mid(8));
}

QList<SuvFactors> computeSuvFactors(const QList<SuvInputRecord> &records) {
    if (records.isEmpty())
        fail(QStringLiteral("no records"));
    const SuvInputRecord &first = records.first();
    const QString corrected = first.CorrectedImage.value_or(QString());
    if (!corrected.contains(QLatin1String("ATTN")) || !corrected.contains(QLatin1String("DECY")))
        fail(QStringLiteral("CorrectedImage lacks ATTN and DECY: ") + corrected);

    // NaN never equals itself, so a NaN anywhere counts as a disagreement, as in the original rule.
    const auto same = [](const auto &a, const auto &b) { return a.has_value() == b.has_value() && (!a || *a == *b); };
    // The loop includes the first record, so a NaN in a compared number fails even a series of one
    // image. Acquisition times are not compared, as they may differ between images.
    for (const SuvInputRecord &r : records) {
        if (!same(r.Units, first.Units) || !same(r.CorrectedImage, first.CorrectedImage) ||
            !same(r.PatientWeight, first.PatientWeight) || !same(r.PatientSex, first.PatientSex) ||
            !same(r.PatientSize, first.PatientSize) || !same(r.RadionuclideHalfLife, first.RadionuclideHalfLife) ||
            !same(r.RadionuclideTotalDose, first.RadionuclideTotalDose) ||
            !same(r.DecayCorrection, first.DecayCorrection) || !same(r.SeriesDate, first.SeriesDate) ||
            !same(r.SeriesTime, first.SeriesTime))
            fail(QStringLiteral("the records do not come from one series"));
    }
    // A NaN weight would give NaN factors: it fails like a missing one.
    if (!first.PatientWeight || *first.PatientWeight == 0 || std::isnan(*first.PatientWeight))
        fail(QStringLiteral("no patient weight"));
    const std::optional<double> dose = first.RadionuclideTotalDose, halfLife = first.RadionuclideHalfLife;
    if (!dose || !halfLife)
        fail(QStringLiteral("no radionuclide dose or half-life"));

    // Scan time: the series instant unless an acquisition is earlier.
    const std::optional<double> series = instant(first.SeriesDate, first.SeriesTime);
    if (!series)
        fail(QStringLiteral("unreadable series date or time"));
    double earliest = 0;
    for (qsizetype i = 0; i < records.size(); ++i) {
        const std::optional<double> a = instant(records[i].AcquisitionDate, records[i].AcquisitionTime);
        if (!a)
            fail(QStringLiteral("unreadable acquisition date or time"));
        // The first record seeds the minimum; starting from 0 would make 1970 the earliest instant
        // for any later scan.
        earliest = i == 0 ? *a : std::min(earliest, *a);
    }
    const double scan = *series <= earliest ? *series : earliest;

    std::optional<double> injection;
    if (first.RadiopharmaceuticalStartDateTime)
        injection = readDicomDateTime(*first.RadiopharmaceuticalStartDateTime);
    // The full date-time wins when it can be read. Otherwise the start time is placed on the
    // series date, which assumes injection and scan on the same day.
    if (!injection && first.RadiopharmaceuticalStartTime)
        injection = instant(first.SeriesDate, first.RadiopharmaceuticalStartTime);
    if (!injection)
        fail(QStringLiteral("no injection time"));
    const double elapsed = scan - *injection;
    if (elapsed < 0)
        fail(QStringLiteral("the scan is earlier than the injection"));
    // The inverse of the activity left at scan time: a dose of 4e8 after exactly one half-life
    // leaves 2e8, so decay is 5e-9.
    const double decay = 1.0 / (*dose * std::pow(2.0, -elapsed / *halfLife));

    const double w = *first.PatientWeight;
    const QString units = first.Units.value_or(QString());
    double bodyWeight = 0;
    // The factor 1000 turns kilograms into grams: with decay 5e-9 and 70 kg the result is 0.00035.
    // GML values are already in g/ml and keep a factor of 1.
    if (units == QLatin1String("BQML"))
        bodyWeight = decay * w * 1000;
    else if (units == QLatin1String("GML"))
        bodyWeight = 1;
    else if (units == QLatin1String("CNTS"))
        fail(QStringLiteral("Units CNTS need vendor scale factors"));
    else
        fail(QStringLiteral("unknown Units: ") + units);

    SuvFactors factors;
    factors.suvbw = bodyWeight;
    const std::optional<double> size = first.PatientSize;
    // A size of 0 or NaN is treated as missing and only logged, whereas the same values for the
    // weight are fatal.
    if (size && *size != 0 && !std::isnan(*size)) {
        const double h = *size;
        // Du Bois body surface in square centimetres, with the height converted from metres to
        // centimetres: 70 kg and 1.75 m give about 18480.
        factors.suvbsa = decay * std::pow(w, 0.425) * std::pow(100 * h, 0.725) * 71.84;
        if (first.PatientSex) {
            const QString &sex = *first.PatientSex;
            // For 70 kg and 1.75 m, r is 0.16 and b about 22.86; for "M" that makes james 57800 g
            // and janma about 55860 g.
            const double r = std::pow(w / (100 * h), 2), b = w / (h * h);
            double james = 0, janma = 0;
            if (sex == QLatin1String("F")) {
                james = (1.07 * w - 148 * r) * 1000;
                janma = 9270 * w / (8780 + 244 * b) * 1000;
            } else if (sex == QLatin1String("M")) {
                james = (1.1 * w - 120 * r) * 1000;
                janma = 9270 * w / (6680 + 216 * b) * 1000;
            } else {
                // A sex that is present but neither F nor M fails the whole calculation, the
                // body-weight factor included. This is reached only when a usable size exists.
                fail(QStringLiteral("unknown PatientSex: ") + sex);
            }
            factors.suvlbm = decay * james;
            factors.suvlbmJanma = decay * janma;
        } else {
            qCWarning(lcApp) << "no PatientSex: no lean-body-mass SUV";
        }
    } else {
        qCWarning(lcApp) << "no PatientSize: no body-surface-area or lean-body-mass SUV";
    }
    // Every record shares the scan time, so every record gets the same factors.
    return QList<SuvFactors>(records.size(), factors);
}

} // namespace tavorin
