/*
 * Turns the raw bytes of string elements into text and numbers. Bytes are cut at the first zero,
 * read as Latin-1 and trimmed; the number readers then split at backslashes, trim each part again
 * and match a pattern at its start, so whatever follows the number is ignored. Text that does not
 * start with a number gives NaN instead of an exception, and frameCountOf turns even that into a
 * usable count.
 */
#include "toolkit/dicom/DicomValues.h"

#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace tavorin::toolkit {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The blanks JavaScript's trim removes, within one-byte characters.
bool isBlank(QChar c) {
    const char16_t u = c.unicode();
    return u == 0x20 || (u >= 0x09 && u <= 0x0D) || u == 0xA0;
}

QString trimBlanks(const QString &s) {
    qsizetype begin = 0, end = s.size();
    while (begin < end && isBlank(s[begin]))
        ++begin;
    while (end > begin && isBlank(s[end - 1]))
        --end;
    return s.mid(begin, end - begin);
}

// Matches no fraction or exponent, so "12.7" reads as 12 and "1e5" as 1.
const QRegularExpression &integerPattern() {
    static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9]+"));
    return integer;
}

const QRegularExpression &decimalPattern() {
    static const QRegularExpression decimal(
        QStringLiteral("^[+-]?(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?"));
    return decimal;
}

// The number at the start of one value (already split off), or NaN when it does not start with one.
double leadingNumber(const QString &oneValue, const QRegularExpression &pattern) {
    const QRegularExpressionMatch m = pattern.match(trimBlanks(oneValue));
    if (!m.hasMatch())
        return kNaN;
    bool ok = false;
    const double d = m.captured(0).toDouble(&ok);
    // toDouble refuses overflow; the number is then out of range, as large as it gets.
    if (!ok)
        return m.captured(0).startsWith(QLatin1Char('-')) ? -HUGE_VAL : HUGE_VAL;
    return d;
}

double firstNumber(const QByteArray &value, const QRegularExpression &pattern) {
    return leadingNumber(readTextValue(value).section(QLatin1Char('\\'), 0, 0), pattern);
}

} // namespace

QString readTextValue(const QByteArray &value) {
    const qsizetype zero = value.indexOf('\0');
    return trimBlanks(QString::fromLatin1(zero < 0 ? value : value.left(zero)));
}

double readIntegerString(const QByteArray &value) { return firstNumber(value, integerPattern()); }

double readDecimalString(const QByteArray &value) { return firstNumber(value, decimalPattern()); }

int frameCountOf(double numberOfFrames) {
    constexpr double kMostFrames = 1e9;
    // NaN needs its own test because NaN < 1 is false.
    if (std::isnan(numberOfFrames) || numberOfFrames < 1)
        return 1;
    // Compared before the cast, since converting a double beyond int's range is undefined:
    // HUGE_VAL ends at 10^9, and 2.9 at 2.
    return numberOfFrames > kMostFrames ? int(kMostFrames) : int(numberOfFrames);
}

QList<double> readDecimalStrings(const QByteArray &value) {
    QList<double> numbers;
    const QString text = readTextValue(value);
    // Splitting empty text would give one empty part and so a list with a single NaN. Empty parts
    // between backslashes do keep their place: 1\\3 gives 1, NaN, 3.
    if (text.isEmpty())
        return numbers;
    for (const QString &part : text.split(QLatin1Char('\\')))
        numbers << leadingNumber(part, decimalPattern());
    return numbers;
}

} // namespace tavorin::toolkit
