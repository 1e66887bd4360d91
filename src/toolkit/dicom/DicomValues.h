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

} // namespace tavorin::toolkit
