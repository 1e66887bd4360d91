#include "store/StoreImageAccess.h"

#include "store/DicomStore.h"
#include "toolkit/dicom/DicomFile.h"

#include <QCoroFuture>
#include <QtConcurrent>

namespace tavorin {

namespace {

const QString kStoreScheme = QStringLiteral("indexedDB://");

struct Checked {
    std::shared_ptr<const toolkit::DicomFile> file;
    QString problem; // what is wrong with the file as an image source; empty when nothing is
};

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

QString storeImageId(const QString &study, const QString &series, const QString &sop, int frame) {
    return QStringLiteral("wadouri:") + kStoreScheme + study + QLatin1Char('/') + series + QLatin1Char('/') + sop +
           QStringLiteral("?frame=") + QString::number(frame);
}

StoreImageIdParts parseStoreImageId(const QString &text) {
    const qsizetype at = text.indexOf(kStoreScheme);
    QString rest = at < 0 ? QString() : text.mid(at + kStoreScheme.size());
    const qsizetype query = rest.indexOf(QLatin1Char('?'));
    if (query >= 0)
        rest.truncate(query);
    const QStringList parts = rest.split(QLatin1Char('/'));
    return {parts.value(0), parts.value(1), parts.value(2)};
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
