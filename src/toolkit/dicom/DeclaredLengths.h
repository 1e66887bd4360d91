#pragma once

#include <QByteArray>

namespace tavorin::toolkit {

// Refuses (DicomParseError naming the tag and the length) a Part 10 file in which an element,
// item or fragment declares more bytes than are left after it, before the parser allocates a
// value buffer of that size. `lenient` walks as the parser's lenient pass reads (an element
// without a standard VR is in implicit VR). A deflated data set is inflated and walked (refused
// when it inflates past 2 GiB).
// `transferSyntax`, when given, receives the meta information's syntax as soon as it is read.
// Any thread.
void checkDeclaredLengths(const QByteArray &bytes, bool lenient = false, QByteArray *transferSyntax = nullptr);

} // namespace tavorin::toolkit
