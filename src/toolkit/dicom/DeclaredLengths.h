#pragma once

#include <QByteArray>

#include "toolkit/dicom/DicomFile.h"

namespace tavorin::toolkit {

// A refusal the parser must not read past: what it names makes the parser itself fail badly
// (throw, leaking what it had built), so the file is refused without reading it.
class UnreadableRecordError : public DicomParseError {
public:
    using DicomParseError::DicomParseError;
};

// Refuses (DicomParseError naming the tag and the length) a Part 10 file in which an element,
// item or fragment declares more bytes than are left after it, before the parser allocates a
// value buffer of that size. `lenient` walks as the parser's lenient pass reads (an element
// without a standard VR is in implicit VR). A deflated data set is inflated and walked when it
// inflates to at most 64 MiB, measured only above that, refused past 2 GiB. Sequence and item
// lengths size no buffer: the walk goes on inside them with what is there, and, as the parser
// does, reads a last element or item that runs past its item's or sequence's length whole. Throws
// UnreadableRecordError for a directory record whose type the parser cannot read.
// `transferSyntax`, when given, receives the meta information's syntax as soon as it is read.
// Returns the size of the bytes the values are read from (the inflated size for a deflated data
// set), which bounds any one value the parser may truthfully need. Any thread.
//
// The walk follows the parser's common paths (and names the element at fault); what protects is
// the parse's bound on each allocation the parser makes, by that size (DicomFile.cpp).
qint64 checkDeclaredLengths(const QByteArray &bytes, bool lenient = false, QByteArray *transferSyntax = nullptr);

} // namespace tavorin::toolkit
