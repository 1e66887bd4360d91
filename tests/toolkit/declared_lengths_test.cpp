// Files whose elements declare far more bytes than they hold are refused before the parser asks
// for a buffer of that size. The allocation hook below records every request made while a file
// is parsed (this binary replaces the global operator new, so it stays out of the sanitizer run;
// the toolkit's nothrow forms, which the parser uses, forward to it).
#include "store/DicomStore.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"
#include "toolkit/dicom/DicomFile.h"

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};

void *allocate(std::size_t n) noexcept {
    if (g_watching.load(std::memory_order_relaxed)) {
        std::size_t seen = g_largest.load(std::memory_order_relaxed);
        while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
        }
    }
    return std::malloc(n ? n : 1);
}

} // namespace

void *operator new(std::size_t n) {
    if (void *p = allocate(n))
        return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t n) { return operator new(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

using namespace tavorin;
using namespace tavorin::test;
using tavorin::toolkit::DicomFile;
using tavorin::toolkit::DicomParseError;

namespace {

constexpr quint32 kHuge = 0xA8000000u; // 2818572288 bytes
constexpr quint32 kUndefined = 0xFFFFFFFFu;

QByteArray u16(quint16 v, bool big) {
    QByteArray b(2, '\0');
    big ? qToBigEndian(v, b.data()) : qToLittleEndian(v, b.data());
    return b;
}
QByteArray u32(quint32 v, bool big) {
    QByteArray b(4, '\0');
    big ? qToBigEndian(v, b.data()) : qToLittleEndian(v, b.data());
    return b;
}

// One element; `length` overrides the value's own length.
QByteArray explicitVr(quint16 g, quint16 e, const char *vr, const QByteArray &value, std::optional<quint32> length = {},
                      bool big = false) {
    const QByteArray v(vr);
    const bool longForm = QByteArray("OB OW SQ UN UT UC UR").contains(v);
    QByteArray out = u16(g, big) + u16(e, big) + v;
    const quint32 n = length.value_or(quint32(value.size()));
    out += longForm ? QByteArray(2, '\0') + u32(n, big) : u16(quint16(n), big);
    return out + value;
}
QByteArray implicitVr(quint16 g, quint16 e, const QByteArray &value, std::optional<quint32> length = {}) {
    return u16(g, false) + u16(e, false) + u32(length.value_or(quint32(value.size())), false) + value;
}
QByteArray marker(quint16 e, quint32 length, bool big = false) { return u16(0xFFFE, big) + u16(e, big) + u32(length, big); }

// A Part 10 file in `syntax` with the data set's bytes as given.
QByteArray part10(const QByteArray &syntax, const QByteArray &dataSet) {
    QByteArray uid = syntax;
    if (uid.size() % 2)
        uid += '\0';
    const QByteArray meta = explicitVr(0x0002, 0x0010, "UI", uid);
    return QByteArray(128, '\0') + "DICM" + explicitVr(0x0002, 0x0000, "UL", u32(quint32(meta.size()), false)) + meta +
           dataSet;
}

// Raw deflate, as the deflated syntax stores the data set.
QByteArray deflated(const QByteArray &plain) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(int(deflateBound(&z, uLong(plain.size()))), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.constData()));
    z.avail_in = uInt(plain.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(qsizetype(z.total_out));
    deflateEnd(&z);
    return out;
}

const QByteArray kExplicit = "1.2.840.10008.1.2.1";
const QByteArray kDeflated = "1.2.840.10008.1.2.1.99";
const QByteArray kImplicit = "1.2.840.10008.1.2";
const QByteArray kBig = "1.2.840.10008.1.2.2";
const QByteArray kJpegLs = "1.2.840.10008.1.2.4.80";

TEST(DeclaredLengthsTest, huge_declared_lengths_are_refused_before_anything_is_allocated_for_them) {
    const QByteArray sop = explicitVr(0x0008, 0x0018, "UI", "1.2.3.4");
    const QByteArray pad(16, 'x');
    const struct {
        const char *name;
        QByteArray file;
        const char *tag;
    } cases[] = {
        {"explicit VR, top level", part10(kExplicit, sop + explicitVr(0x0040, 0xA160, "UT", pad, kHuge)), "(0040,A160)"},
        {"explicit VR, inside a sequence item",
         part10(kExplicit, sop + explicitVr(0x0008, 0x1140, "SQ", {}, kUndefined) + marker(0xE000, kUndefined) +
                               explicitVr(0x0008, 0x1150, "UI", "1.2.3.5") + explicitVr(0x0040, 0xA160, "UT", pad, kHuge)),
         "(0040,A160)"},
        {"implicit VR, top level", part10(kImplicit, implicitVr(0x0008, 0x0018, "1.2.3.4") + implicitVr(0x0010, 0x0010, pad, kHuge)),
         "(0010,0010)"},
        {"implicit VR, inside a sequence item",
         part10(kImplicit, implicitVr(0x0008, 0x1140, {}, kUndefined) + marker(0xE000, kUndefined) +
                               implicitVr(0x0008, 0x1150, "1.2.3.5") + implicitVr(0x0010, 0x0010, pad, kHuge)),
         "(0010,0010)"},
        {"implicit VR, a sequence of defined length",
         part10(kImplicit, implicitVr(0x0008, 0x1140, {}, 32) + marker(0xE000, 24) + implicitVr(0x0010, 0x0010, pad, kHuge)),
         "(0010,0010)"},
        {"explicit VR big endian, top level",
         part10(kBig, explicitVr(0x0008, 0x0018, "UI", "1.2.3.4", {}, true) +
                          explicitVr(0x0040, 0xA160, "UT", pad, kHuge, true)),
         "(0040,A160)"},
        {"explicit VR, behind an element of a non-standard VR",
         part10(kExplicit, sop + u16(0x0011, false) + u16(0x1010, false) + "XY" + u16(28, false) + u32(0, false) +
                               explicitVr(0x0011, 0x1011, "OB", pad, kHuge)),
         "(0011,1011)"},
        {"inside a deflated data set", part10(kDeflated, deflated(sop + explicitVr(0x0040, 0xA160, "UT", pad, kHuge))),
         "(0040,A160)"},
        // An item's own length sizes no buffer: the walk goes on inside it.
        {"inside an item longer than the file",
         part10(kExplicit, sop + explicitVr(0x0008, 0x1140, "SQ", {}, kUndefined) + marker(0xE000, kHuge) +
                               explicitVr(0x0040, 0xA160, "UT", pad, kHuge)),
         "(0040,A160)"},
        {"a pixel data fragment",
         part10(kJpegLs, sop + explicitVr(0x7FE0, 0x0010, "OB", {}, kUndefined) + marker(0xE000, 0) + marker(0xE000, kHuge) + pad),
         "(FFFE,E000)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_largest = 0;
        g_watching = true;
        try {
            DicomFile::parse(c.file);
            g_watching = false;
            ADD_FAILURE() << "parsed";
        } catch (const DicomParseError &e) {
            g_watching = false;
            const std::string message = e.what();
            EXPECT_NE(message.find(c.tag), std::string::npos) << message;
            EXPECT_NE(message.find("2818572288"), std::string::npos) << message;
        }
        // Nothing near the declared size: a few times the input and the parser's own tables.
        EXPECT_LT(g_largest.load(), std::size_t(1) << 20);
    }
}

// Inputs the tag-reading fuzzer found asking the parser for gigabytes: each now parses or is
// refused, and nothing near its declared size is asked for.
TEST(DeclaredLengthsTest, fuzzer_finds_ask_for_no_more_than_a_small_multiple_of_their_size) {
    const QDir dir(QStringLiteral(TAVORIN_FUZZ_REGRESSIONS "/tag-reading"));
    const QStringList names = dir.entryList(QDir::Files);
    ASSERT_FALSE(names.isEmpty());
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        g_largest = 0;
        g_watching = true;
        try {
            DicomFile::parse(bytes);
        } catch (const DicomParseError &) {
        }
        g_watching = false;
        EXPECT_LT(g_largest.load(), (std::size_t(1) << 20) + 4 * std::size_t(bytes.size()));
    }
}

// The same finds without their preamble, and from their first group 0008 tag on (a bare data set),
// go through the Part 10 form the import makes of such files: each is read or refused, within the
// same bound.
TEST(DeclaredLengthsTest, fuzzer_finds_without_preamble_or_meta_group_stay_within_the_bound) {
    const QDir dir(QStringLiteral(TAVORIN_FUZZ_REGRESSIONS "/tag-reading"));
    for (const QString &name : dir.entryList(QDir::Files)) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        qsizetype group8 = 132;
        while (group8 + 1 < bytes.size() && !(bytes[group8] == '\x08' && bytes[group8 + 1] == '\0'))
            group8 += 2;
        for (const QByteArray &form : {bytes.mid(132), bytes.mid(group8)}) {
            SCOPED_TRACE(name.toStdString() + " from byte " + std::to_string(bytes.size() - form.size()));
            g_largest = 0;
            g_watching = true;
            try {
                DicomFile::parse(DicomFile::asPart10(form));
            } catch (const DicomParseError &) {
            }
            g_watching = false;
            EXPECT_LT(g_largest.load(), (std::size_t(1) << 20) + 4 * std::size_t(bytes.size()));
        }
    }
}

// DCMTK reads the items of a Directory Record Sequence as directory records and throws out of the
// read (leaking what it had built) when the last value of a record's type is longer than a code
// string; such a file is refused before the read, and every record DCMTK reads without throwing
// still parses.
TEST(DeclaredLengthsTest, a_directory_record_type_the_parser_would_throw_on_is_refused_and_no_other) {
    const QByteArray longType(40, 'P');
    const auto record = [](const QByteArray &type, const char *vr = "CS") {
        const QByteArray item = explicitVr(0x0004, 0x1430, vr, type);
        return marker(0xE000, quint32(item.size())) + item;
    };
    const auto directory = [](const QByteArray &items, quint16 sequence = 0x1220) {
        return part10(kExplicit, explicitVr(0x0004, sequence, "SQ", items));
    };
    const QByteArray implicitItem = implicitVr(0x0004, 0x1430, longType);
    struct Case {
        const char *name;
        QByteArray bytes;
        bool refused;
    } cases[] = {
        {"a record type of 16 characters", directory(record("HANGING PROTOCOL")), false},
        {"longer", directory(record(longType)), true},
        {"a long last value", directory(record("PATIENT\\" + longType)), true},
        {"a long first value, cut without throwing", directory(record(longType + "\\PATIENT ")), false},
        {"in the second record", directory(record("PATIENT ") + record(longType)), true},
        {"in a record of a record",
         directory(marker(0xE000, kUndefined) + explicitVr(0x0004, 0x1220, "SQ", record(longType)) + marker(0xE00D, 0)), true},
        {"implicit VR, undefined lengths",
         part10(kImplicit, implicitVr(0x0004, 0x1220, {}, kUndefined) + marker(0xE000, kUndefined) + implicitItem +
                               marker(0xE00D, 0) + marker(0xE0DD, 0)),
         true},
        {"written as another VR", directory(record(longType, "LO")), false},
        {"in a sequence that holds no records", directory(record(longType), 0x1221), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            DicomFile::parse(c.bytes);
            EXPECT_FALSE(c.refused) << "parsed";
        } catch (const DicomParseError &e) {
            EXPECT_TRUE(c.refused) << e.what();
            EXPECT_NE(std::string(e.what()).find("cannot read the directory record: its Directory Record Type (0004,1430) "
                                                 "holds a value of 40 bytes"),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST(DeclaredLengthsTest, a_refused_file_leaves_the_store_as_it_was) {
    blockOn(DicomStore::shared().init());
    blockOn(DicomStore::shared().addDicomBinary(DicomFixture().bytes()));
    const QByteArray damaged = part10(kExplicit, explicitVr(0x0008, 0x0018, "UI", "1.2.3.4.6") +
                                                     explicitVr(0x0040, 0xA160, "UT", "text", kHuge));
    try {
        blockOn(DicomStore::shared().addDicomBinary(damaged));
        ADD_FAILURE() << "stored";
    } catch (const StoreError &e) {
        EXPECT_NE(e.message().indexOf("(0040,A160) declares 2818572288 bytes"), -1) << e.what();
    }
    const auto rows = blockOn(DicomStore::shared().getAllIndexedDBDicomTags());
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().SOPInstanceUID, QStringLiteral("1.2.3.4.5"));
    EXPECT_TRUE(blockOn(DicomStore::shared().check()).integrity == QLatin1String("ok"));
}

TEST(DeclaredLengthsTest, well_formed_files_of_every_kind_still_parse) {
    // Sequences of defined and undefined length, items of both kinds, in each syntax the fixture writes.
    DicomFixture f;
    f.addRadiopharmaceuticalItem({{0x00181072, "090000"}, {0x00181074, "370000000"}});
    for (auto syntax : {DicomFixture::Syntax::ImplicitLittle, DicomFixture::Syntax::ExplicitLittle,
                        DicomFixture::Syntax::ExplicitBig, DicomFixture::Syntax::Deflated}) {
        const DicomFile file = DicomFile::parse(f.bytes(syntax));
        EXPECT_TRUE(file.dataSet().item({0x0054, 0x0016}, 0));
    }
    const QByteArray definedLengths =
        part10(kImplicit, implicitVr(0x0008, 0x0018, "1.2.3.4") + implicitVr(0x0008, 0x1140, {}, 24) + marker(0xE000, 16) +
                              implicitVr(0x0008, 0x1150, QByteArray("1.2.3.5\0", 8)));
    EXPECT_NO_THROW(DicomFile::parse(definedLengths));
    // Implicit VR under an explicit-VR syntax, with a length whose low bytes read "BA".
    const QByteArray mislabelled = part10(kExplicit, implicitVr(0x0008, 0x0018, QByteArray("1.2.3.4\0", 8)) +
                                                         implicitVr(0x0010, 0x0010, QByteArray(0x4142, 'Q')));
    EXPECT_EQ(DicomFile::parse(mislabelled).dataSet().value({0x0010, 0x0010})->size(), 0x4142);
    // Big endian with no syntax in the meta information: the parser guesses it, so does the walk.
    const QByteArray sopClass("1.2.840.10008.5.1.4.1.1.7", 26);
    const QByteArray meta = explicitVr(0x0002, 0x0002, "UI", sopClass);
    const QByteArray guessed = QByteArray(128, '\0') + "DICM" +
                               explicitVr(0x0002, 0x0000, "UL", u32(quint32(meta.size()), false)) + meta +
                               explicitVr(0x0008, 0x0016, "UI", sopClass, {}, true) +
                               explicitVr(0x0008, 0x0018, "UI", QByteArray("1.2.3.4\0", 8), {}, true) +
                               explicitVr(0x0010, 0x0010, "PN", "DOE^JOHN", {}, true);
    EXPECT_EQ(DicomFile::parse(guessed).dataSet().value({0x0010, 0x0010}), QByteArray("DOE^JOHN"));
}

// The parser reads this file to its end (its last item's length runs past the end of the file,
// but every element inside is whole): the walk must not refuse it, nothing is allocated from an
// item's or a sequence's length.
TEST(DeclaredLengthsTest, an_item_longer_than_the_file_that_the_parser_reads_whole_still_parses) {
    QFile file(QStringLiteral("/usr/lib/python3/dist-packages/pydicom/data/test_files/dicomdirtests/DICOMDIR-nooffset"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_NO_THROW(DicomFile::parse(file.readAll()));
}

// pydicom's rtplan.dcm (implicit VR) under the GE private implicit-VR syntax and under a syntax
// the parser does not know (it then guesses implicit VR): the parser reads both whole.
TEST(DeclaredLengthsTest, implicit_vr_under_a_private_or_unknown_syntax_still_parses) {
    for (const char *name : {"rtplan-ge-private-implicit.dcm", "rtplan-unknown-syntax-implicit.dcm"}) {
        SCOPED_TRACE(name);
        QFile file(QStringLiteral(TAVORIN_SOURCE_DIR "/tests/toolkit/parse-cases/") + QLatin1String(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_NO_THROW(DicomFile::parse(file.readAll()));
    }
}

} // namespace
