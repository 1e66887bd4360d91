/*
 * Builds and reads the ids that name stored images, and answers the image loader's requests for
 * them. An id is assembled from escaped UIDs, and storeRequestAddress cuts it down to the address
 * the loader requests. storeRequestHook claims such an address and passes it to answerFromStore,
 * which parses it, reads the file from DicomStore and checks it on a pool thread before replying.
 * Escaping and unescaping must stay exact inverses, or the UID looked up would differ from the one
 * stored.
 */
#include "store/StoreImageAccess.h"

#include "store/DicomStore.h"
#include "toolkit/dicom/DicomFile.h"

#include <QCoroFuture>
#include <QtConcurrent>

namespace tavorin {

namespace {

const QString kStoreScheme = QStringLiteral("indexedDB://");

// Bytes of 0x80 and above fail every range whether char is signed or not, so each byte of a
// non-ASCII character gets escaped.
bool keptInIds(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

int hexValue(QChar c) {
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
        return c.unicode() - '0';
    if (c >= QLatin1Char('A') && c <= QLatin1Char('F'))
        return c.unicode() - 'A' + 10;
    if (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
        return c.unicode() - 'a' + 10;
    return -1;
}

// The length test comes before the two look-aheads, so a text ending in "%4" is never read past
// its end.
bool escapeAt(const QString &text, qsizetype i) {
    return text[i] == QLatin1Char('%') && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0;
}

QString joinedParts(const QString &study, const QString &series, const QString &sop) {
    return escapeIdPart(study) + QLatin1Char('/') + escapeIdPart(series) + QLatin1Char('/') + escapeIdPart(sop);
}

struct Checked {
    std::shared_ptr<const toolkit::DicomFile> file;
    QString problem; // what is wrong with the file as an image source; empty when nothing is
};

// A parse error comes back as text in `problem`, so both kinds of refusal reach answerFromStore
// the same way.
Checked checkPixelData(const QByteArray &bytes) {
    try {
        auto file = std::make_shared<const toolkit::DicomFile>(toolkit::DicomFile::parse(bytes));
        if (!file->pixelDataTag())
            return {nullptr, QStringLiteral("the stored file has no pixel data")};
        if (file->pixelDataStartsAtEnd())
            return {nullptr, QStringLiteral("frame exceeds size of pixelData")};
        return {std::move(file), {}};
    } catch (const std::exception &e) {
        return {nullptr, QString::fromUtf8(e.what())};
    }
}

QCoro::Task<toolkit::Response> answerFromStore(QString address) {
    // Only the SOP instance UID takes part in the lookup; the study and series in the address are
    // not compared with the file.
    const StoreImageIdParts parts = parseStoreImageId(address);
    // Named tasks only: GCC 12 destroys temporaries of a co_await expression twice.
    QCoro::Task<QByteArray> reading = DicomStore::shared().getBinary(parts.SopInstanceUID);
    QByteArray bytes = co_await reading;
    // Parsing a large file would stall the UI thread; it runs on the global pool. The parse
    // goes with the answer, so the loader does not parse the file a second time.
    QFuture<Checked> checking = QtConcurrent::run([bytes] { return checkPixelData(bytes); });
    Checked checked = co_await checking;
    if (!checked.problem.isEmpty())
        throw toolkit::RequestError(checked.problem.toStdString());
    co_return toolkit::Response{200, bytes, {}, {}, std::move(checked.file)};
}

} // namespace

// "a/b" gives "a%2Fb". The percent sign is escaped too, so a UID that holds the text "%2F" becomes
// "%252F" and comes back unchanged.
QString escapeIdPart(const QString &uid) {
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray bytes = uid.toUtf8();
    QString out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        if (keptInIds(c)) {
            out += QLatin1Char(c);
        } else {
            // Without the cast a negative char would shift to a negative index into `hex`.
            const auto b = static_cast<unsigned char>(c);
            out += QLatin1Char('%');
            out += QLatin1Char(hex[b >> 4]);
            out += QLatin1Char(hex[b & 0xF]);
        }
    }
    return out;
}

QString unescapeIdPart(const QString &part) {
    if (!part.contains(QLatin1Char('%')))
        return part;
    // Bytes are gathered first and decoded once at the end, because one character may span several
    // escapes: "%C3%A9" is two bytes but a single "é".
    QByteArray bytes;
    bytes.reserve(part.size());
    for (qsizetype i = 0; i < part.size();) {
        if (escapeAt(part, i)) {
            bytes += char(hexValue(part[i + 1]) * 16 + hexValue(part[i + 2]));
            i += 3;
            continue;
        }
        const qsizetype run = i; // converted whole, so a surrogate pair stays one character
        // Moves at least one character, since escapeAt was false at `run`; the outer loop
        // therefore ends.
        while (i < part.size() && !escapeAt(part, i))
            ++i;
        bytes += QStringView(part).mid(run, i - run).toUtf8();
    }
    return QString::fromUtf8(bytes);
}

QString storeImageId(const QString &study, const QString &series, const QString &sop, int frame) {
    return QStringLiteral("wadouri:") + kStoreScheme + joinedParts(study, series, sop) + QStringLiteral("?frame=") +
           QString::number(frame);
}

StoreImageIdParts parseStoreImageId(const QString &text) {
    const qsizetype at = text.indexOf(kStoreScheme);
    QString rest = at < 0 ? QString() : text.mid(at + kStoreScheme.size());
    const qsizetype query = rest.indexOf(QLatin1Char('?'));
    if (query >= 0)
        rest.truncate(query);
    const QStringList parts = rest.split(QLatin1Char('/'));
    // Unescaping has to follow the split, otherwise a "/" restored from "%2F" would start a new
    // part.
    return {unescapeIdPart(parts.value(0)), unescapeIdPart(parts.value(1)), unescapeIdPart(parts.value(2))};
}

QString storeImageIdFromOldForm(const QString &imageId) {
    const qsizetype at = imageId.indexOf(kStoreScheme);
    if (at < 0)
        return imageId;
    const qsizetype start = at + kStoreScheme.size();
    // The UIDs as they were, then "?frame=" and the frame.
    qsizetype end = imageId.lastIndexOf(QLatin1String("?frame="));
    // Covers both no "?frame=" at all (-1) and one standing before the scheme; the UIDs then end
    // at the next "?" or at the end of the text.
    if (end < start) {
        end = imageId.indexOf(QLatin1Char('?'), start);
        if (end < 0)
            end = imageId.size();
    }
    const QStringList old = imageId.mid(start, end - start).split(QLatin1Char('/'));
    if (old.size() < 3)
        return imageId; // names no instance
    // For "1.2/3.4/a/b" the last two pieces are joined again, giving "1.2/3.4/a%2Fb"; the text
    // before and after the UIDs is kept as it was.
    return imageId.left(start) + joinedParts(old.value(0), old.value(1), old.mid(2).join(QLatin1Char('/'))) +
           imageId.mid(end);
}

QString storeRequestAddress(const QString &imageId) {
    QString address = imageId.startsWith(QLatin1String("wadouri:")) ? imageId.mid(8) : imageId;
    const qsizetype query = address.indexOf(QLatin1Char('?'));
    if (query >= 0)
        address.truncate(query);
    return address;
}

std::optional<QCoro::Task<toolkit::Response>> storeRequestHook(const toolkit::Request &request) {
    if (!request.url.startsWith(QLatin1String("indexedDB")))
        return std::nullopt;
    return answerFromStore(request.url);
}

} // namespace tavorin
