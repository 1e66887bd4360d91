/*
 * Turns a map of measurement statistics into display lines, one function per kind of annotation.
 * Numbers pass through formatStatValue, which yields nothing for missing, non-numeric or
 * non-finite values. Length and ellipse lines are then left out, while bidirectional lines show a
 * dash.
 */
#include "toolservices/AnnotationTexts.h"

#include <cmath>

namespace tavorin {

std::optional<QString> formatStatValue(const QVariant &value, int digits) {
    if (!value.isValid() || value.isNull() || (value.typeId() == QMetaType::QString && value.toString().isEmpty()))
        return std::nullopt;
    bool ok = false;
    // Numeric strings convert too, and zero counts as a value: with 2 digits it gives "0.00".
    const double number = value.toDouble(&ok);
    if (!ok || !std::isfinite(number))
        return std::nullopt;
    return QString::number(number, 'f', digits);
}

namespace {

// A value line's number; a value without one shows as "-".
QString numberOf(const QVariant &value) { return formatStatValue(value).value_or(QStringLiteral("-")); }

} // namespace

QStringList lengthTextLines(const QVariantMap &stats) {
    QString unit = stats.value(QStringLiteral("unit")).toString();
    if (unit.isEmpty())
        return {};
    // Replaces just the first "User" and keeps the rest, so "mm User" becomes "mm 已校准".
    if (const qsizetype user = unit.indexOf(QLatin1String("User")); user >= 0)
        // English: "calibrated"
        unit.replace(user, 4, QStringLiteral("已校准"));
    const std::optional<QString> length = formatStatValue(stats.value(QStringLiteral("length")));
    if (!length)
        return {};
    return {QStringLiteral("LDi:") + *length + QLatin1Char(' ') + unit};
}

QStringList bidirectionalTextLines(const QVariantMap &stats) {
    // Only a missing length key drops both lines; a missing width still gives its line, with "-".
    if (!stats.contains(QStringLiteral("length")))
        return {};
    const QString unit = stats.value(QStringLiteral("unit")).toString();
    return {QStringLiteral("LDi: ") + numberOf(stats.value(QStringLiteral("length"))) + QLatin1Char(' ') + unit,
            QStringLiteral("SDi: ") + numberOf(stats.value(QStringLiteral("width"))) + QLatin1Char(' ') + unit};
}

QStringList ellipseTextLines(const QVariantMap &stats) {
    QString unit = stats.value(QStringLiteral("modalityUnit")).toString();
    if (unit == QLatin1String("raw"))
        unit = QStringLiteral("SUV");
    QStringList lines;
    // The flag outranks a stored area, and the value lines below are still added. Area has its own
    // areaUnit; modalityUnit labels the other values.
    if (stats.value(QStringLiteral("isEmptyArea")).toBool())
        lines << QStringLiteral("Area: Oblique not supported");
    else if (const auto area = formatStatValue(stats.value(QStringLiteral("area"))))
        lines << QStringLiteral("Area: ") + *area + QLatin1Char(' ') + stats.value(QStringLiteral("areaUnit")).toString();
    const struct {
        const char *label, *key;
    } values[] = {{"Mean: ", "mean"}, {"Max: ", "max"}, {"Std Dev: ", "stdDev"}};
    // Lines follow the table's order, and a statistic without a number is skipped.
    for (const auto &v : values)
        if (const auto number = formatStatValue(stats.value(QLatin1String(v.key))))
            lines << QLatin1String(v.label) + *number + QLatin1Char(' ') + unit;
    return lines;
}

QStringList rectangleTextLines(const QVariantMap &stats) { return ellipseTextLines(stats); }

} // namespace tavorin
