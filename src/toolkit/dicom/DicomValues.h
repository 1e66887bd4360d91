#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace tavorin::toolkit {

// The one set of rules by which every part of the program reads string values from a file:
// the study tree's tag records and the image loader's metadata agree on every tag.
//
// Text: one character per byte up to the first zero byte, blanks trimmed.
QString readTextValue(const QByteArray &value);
// Integer and decimal strings: the first value, trimmed, read from its leading characters;
// NaN when it does not begin with a number, +-HUGE_VAL when it is out of range.
double readIntegerString(const QByteArray &value);
double readDecimalString(const QByteArray &value);
// Every value of a multi-valued decimal string by the same rule, empty values included.
QList<double> readDecimalStrings(const QByteArray &value);
// Number of Frames from its integer-string number: 1 when there is none or it is below 1, and at
// most 10^9 (beyond that a count is damaged; what the pixel data holds lowers it further).
int frameCountOf(double numberOfFrames);

} // namespace tavorin::toolkit
