#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <optional>

// The text-box lines the program writes for its measurement tools, from an annotation's cached
// statistics for the target being drawn. Pure; any thread.
namespace tavorin {

// A number in fixed-point notation with exactly `digits` decimals (12.3456 gives "12.35"); none
// when the value is absent, empty or not a number. Zero is a measured value and gives "0.00".
std::optional<QString> formatStatValue(const QVariant &value, int digits = 2);

// Length: "LDi:<length> <unit>", the unit's first "User" (a user calibration) written "已校准";
// nothing before the statistics are computed or without a length.
QStringList lengthTextLines(const QVariantMap &stats);
// Bidirectional: "LDi: <length> <unit>" and "SDi: <width> <unit>" once the statistics hold a length.
QStringList bidirectionalTextLines(const QVariantMap &stats);
// EllipticalROI: area, mean, max and standard deviation, each when it has a number; the value
// unit is the modality unit, "raw" written "SUV".
QStringList ellipseTextLines(const QVariantMap &stats);
// RectangleROI: the ellipse's lines, from the same statistics.
QStringList rectangleTextLines(const QVariantMap &stats);

} // namespace tavorin
