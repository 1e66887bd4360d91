#include "store/StoreImageAccess.h"

#include "store/DicomStore.h"
#include "toolkit/dicom/DicomFile.h"

#include <QCoroFuture>
#include <QtConcurrent>

namespace tavorin {

namespace {

const QString kStoreScheme = QStringLiteral("indexedDB://");

// What is wrong with a stored file as an image source, or an empty text when nothing is.
QString pixelDataProblem(const QByteArray &bytes) {
    try {
        const toolkit::DicomFile file = toolkit::DicomFile::parse(bytes);
        if (!file.pixelDataTag())
            return QStringLiteral("the stored file has no pixel data");
        if (file.pixelDataStartsAtEnd())
            return QStringLiteral("frame exceeds size of pixelData");
        return {};
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
}

QCoro::Task<toolkit::Response> answerFromStore(QString address) {
    const StoreImageIdParts parts = parseStoreImageId(address);
    // Named tasks only: GCC 12 destroys temporaries of a co_await expression twice.
    QCoro::Task<QByteArray> reading = DicomStore::shared().getBinary(parts.SopInstanceUID);
    QByteArray bytes = co_await reading;
    // Parsing a large file would stall the UI thread; it runs on the global pool.
    QFuture<QString> checking = QtConcurrent::run([bytes] { return pixelDataProblem(bytes); });
    QString problem = co_await checking;
    if (!problem.isEmpty())
        throw toolkit::RequestError(problem.toStdString());
    co_return toolkit::Response{200, bytes, {}, {}};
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
