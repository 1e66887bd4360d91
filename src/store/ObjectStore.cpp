/*
 * Fetches named objects from a bucket, either an S3 service over HTTP or a local folder, and keeps
 * downloaded bytes in a cache folder with an age limit. In S3Bucket, list() and get() build an
 * encoded GET with request(), which signs it through signV4() when the settings call for that, and
 * send() turns the reply into a body or an ObjectStoreError. LocalBucket answers the same two
 * calls from the file system. ObjectCache calls neither bucket: its entries are found by an
 * identity text plus an object name, and its state is the files in its folder.
 */
#include "store/ObjectStore.h"

#include "app/Endpoint.h"
#include "app/OwnerOnly.h"
#include "store/FileImport.h"

#include <QCoroSignal>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSaveFile>
#include <QUrlQuery>
#include <QXmlStreamReader>

#include <algorithm>
#include <map>

namespace tavorin {

namespace {

QByteArray hmac(const QByteArray &key, const QByteArray &message) {
    // Qt takes the message first and the key second. The result is raw bytes, as the key chain in
    // signV4() needs.
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256);
}

QByteArray sha256Hex(const QByteArray &bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex(); }

// RFC 3986 unreserved characters stay, everything else is %XX: the form S3 signs.
QByteArray uriEncode(const QString &text) { return QUrl::toPercentEncoding(text); }

// The port is added when the URL names one that is not the scheme's default: https with port 9000
// gives "host:9000".
QString hostHeader(const QUrl &url) {
    QString host = url.host(QUrl::FullyEncoded);
    if (url.port() != -1 && url.port() != (url.scheme() == QLatin1String("https") ? 443 : 80))
        host += QLatin1Char(':') + QString::number(url.port());
    return host;
}

// The <Code> and <Message> of an S3 error document, or the body's first line when it is none.
QString s3ErrorText(const QByteArray &body) {
    // A body that is not XML puts the reader in its error state, which also ends the loop, and the
    // plain-text fallback below takes over.
    QXmlStreamReader xml(body);
    QString code, message;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("Code"))
            code = xml.readElementText();
        else if (xml.name() == QLatin1String("Message"))
            message = xml.readElementText();
    }
    if (!code.isEmpty())
        return message.isEmpty() ? code : QStringLiteral("%1: %2").arg(code, message);
    // Cut to 200 bytes first, so a long page from a proxy does not fill the error message.
    return QString::fromUtf8(body.left(200)).section(QLatin1Char('\n'), 0, 0).trimmed();
}

// The requests here are GETs without a body, so one hash computed at start serves them all.
const QByteArray kEmptyPayloadSha256 = sha256Hex({});

} // namespace

// Signs the request by AWS Signature Version 4: a canonical text of the request is hashed, the
// hash goes into a string to sign, and a derived key signs that. All raw headers present are
// covered, so set them before the call; URL, method or signed headers changed afterwards no longer
// match the signature.
void signV4(QNetworkRequest &request, const QByteArray &method, const QByteArray &payloadSha256Hex,
            const QString &region, const QString &service, const QString &accessKeyId,
            const QString &secretAccessKey, const QDateTime &now) {
    const QByteArray amzDate = now.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
    // Taken from the timestamp rather than from the clock, so the two cannot disagree around
    // midnight.
    const QByteArray date = amzDate.left(8);
    // Both headers must be set before the header list is read below, or they would go unsigned.
    request.setRawHeader("x-amz-date", amzDate);
    request.setRawHeader("x-amz-content-sha256", payloadSha256Hex);

    // The map sorts by lower-case name, the order the canonical form demands. Host is put in by
    // hand because it is not among the raw headers set so far. With no other headers the signed
    // list reads "host;x-amz-content-sha256;x-amz-date".
    std::map<QByteArray, QByteArray> headers{{"host", hostHeader(request.url()).toLatin1()}};
    for (const QByteArray &name : request.rawHeaderList())
        headers[name.toLower()] = request.rawHeader(name).simplified();
    QByteArray canonicalHeaders, signedHeaders;
    for (const auto &[name, value] : headers) {
        canonicalHeaders += name + ':' + value + '\n';
        signedHeaders += (signedHeaders.isEmpty() ? "" : ";") + name;
    }

    QList<QPair<QByteArray, QByteArray>> query;
    for (const auto &[name, value] : QUrlQuery(request.url()).queryItems(QUrl::FullyDecoded))
        query.append({uriEncode(name), uriEncode(value)});
    // Sorted after encoding, since the canonical order is that of the encoded bytes and not of the
    // plain text.
    std::sort(query.begin(), query.end());
    QByteArrayList queryParts;
    for (const auto &[name, value] : query)
        queryParts << name + '=' + value;

    // Used as encoded in the URL, not encoded again: S3 signs the path as it is sent.
    QByteArray path = request.url().path(QUrl::FullyEncoded).toLatin1();
    if (path.isEmpty())
        path = "/";
    // canonicalHeaders already ends in a newline; the extra one gives the blank line that the
    // format requires before the signed names.
    const QByteArray canonicalRequest = method + '\n' + path + '\n' + queryParts.join('&') + '\n' +
                                        canonicalHeaders + '\n' + signedHeaders + '\n' + payloadSha256Hex;
    const QByteArray scope = date + '/' + region.toLatin1() + '/' + service.toLatin1() + "/aws4_request";
    const QByteArray stringToSign = "AWS4-HMAC-SHA256\n" + amzDate + '\n' + scope + '\n' + sha256Hex(canonicalRequest);

    // Each result is the key of the next step, so the order date, region, service, "aws4_request"
    // must match the scope, and the final key holds for that day, region and service.
    QByteArray key = hmac("AWS4" + secretAccessKey.toUtf8(), date);
    key = hmac(key, region.toLatin1());
    key = hmac(key, service.toLatin1());
    key = hmac(key, "aws4_request");
    const QByteArray signature = hmac(key, stringToSign).toHex();
    // Set last, after the signature is computed, so this header is not part of what is signed.
    request.setRawHeader("Authorization", "AWS4-HMAC-SHA256 Credential=" + accessKeyId.toUtf8() + '/' + scope +
                                              ",SignedHeaders=" + signedHeaders + ",Signature=" + signature);
}

// ---- S3Bucket ----

S3Bucket::S3Bucket(S3Settings settings)
    : m_settings(std::move(settings)), m_network(std::make_unique<QNetworkAccessManager>()) {
    // Checked once, so that request() can build on the endpoint and bucket without testing them
    // again.
    const QUrl &endpoint = m_settings.endpoint;
    if (!endpoint.isValid() || endpoint.host().isEmpty())
        throw ObjectStoreError(QStringLiteral("the object store endpoint \"%1\" is not a valid address")
                                   .arg(endpoint.toString()));
    if (!isSecureOrLoopback(endpoint))
        throw ObjectStoreError(QStringLiteral("the object store endpoint %1 must use https").arg(endpoint.toString()));
    if (m_settings.bucket.isEmpty())
        throw ObjectStoreError(QStringLiteral("no bucket is set for the object store at %1").arg(endpoint.toString()));
}

S3Bucket::~S3Bucket() = default;

QString S3Bucket::identity() const {
    return QStringLiteral("s3 bucket \"%1\" at %2").arg(m_settings.bucket, m_settings.endpoint.toString());
}

QNetworkRequest S3Bucket::request(const QByteArray &encodedPath, const QList<QPair<QString, QString>> &query) const {
    QUrl url = m_settings.endpoint;
    // Strict mode takes the text as already encoded, so "%20" does not become "%2520". This
    // replaces any path the endpoint itself has.
    url.setPath(QString::fromLatin1(encodedPath), QUrl::StrictMode);
    if (!query.isEmpty()) {
        QByteArrayList parts;
        for (const auto &[name, value] : query)
            parts << uriEncode(name) + '=' + uriEncode(value);
        url.setQuery(QString::fromLatin1(parts.join('&')), QUrl::StrictMode);
    }
    QNetworkRequest request(url);
    // Milliseconds without any transfer, not a limit on the whole download.
    request.setTransferTimeout(30000);
    // A signature covers host and path, so it would not fit a redirect's target. A 3xx answer
    // therefore reaches send() and fails there.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (m_settings.signs())
        signV4(request, "GET", kEmptyPayloadSha256, m_settings.region, QStringLiteral("s3"), m_settings.accessKeyId,
               m_settings.secretAccessKey, QDateTime::currentDateTimeUtc());
    return request;
}

QCoro::Task<QByteArray> S3Bucket::send(QNetworkRequest request, QString what) {
    // deleteLater, because the coroutine can resume from inside the reply's own `finished` signal,
    // where deleting it directly would be unsafe.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(m_network->get(request),
                                                                     [](QNetworkReply *r) { r->deleteLater(); });
    // `finished` is emitted once; waiting on a reply that is already done would never end.
    if (!reply->isFinished())
        co_await qCoro(reply.get(), &QNetworkReply::finished);
    const QByteArray body = reply->readAll();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Without an HTTP answer the attribute is absent and reads as 0. Status comes before error()
    // because Qt also reports 4xx and 5xx as errors, and the body says more about those.
    if (status == 0)
        throw ObjectStoreError(QStringLiteral("%1 failed: cannot reach %2 (%3)")
                                   .arg(what, m_settings.endpoint.toString(), reply->errorString()));
    if (status < 200 || status >= 300)
        throw ObjectStoreError(QStringLiteral("%1 failed: HTTP %2 %3").arg(what).arg(status).arg(s3ErrorText(body)));
    // Reached with a 2xx status when the transfer broke off later, so a partial body is not
    // returned.
    if (reply->error() != QNetworkReply::NoError)
        throw ObjectStoreError(QStringLiteral("%1 failed: %2").arg(what, reply->errorString()));
    co_return body;
}

QCoro::Task<QStringList> S3Bucket::list(QString prefix, int maxKeys) {
    // Asks for one page and follows no continuation token, so fewer than maxKeys names can come
    // back although more match: S3 itself caps a page at 1000.
    const QNetworkRequest listing =
        request('/' + uriEncode(m_settings.bucket),
                {{QStringLiteral("list-type"), QStringLiteral("2")},
                 {QStringLiteral("max-keys"), QString::number(maxKeys)},
                 {QStringLiteral("prefix"), prefix}});
    QCoro::Task<QByteArray> sending = send(listing, QStringLiteral("listing %1").arg(identity()));
    const QByteArray body = co_await sending;

    QStringList names;
    QXmlStreamReader xml(body);
    bool isListing = false;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("ListBucketResult"))
            isListing = true;
        else if (xml.name() == QLatin1String("Key"))
            names << xml.readElementText();
    }
    // Without the root element check, some other XML document would look like an empty bucket.
    // After a parse error the names read so far are dropped too.
    if (xml.hasError() || !isListing)
        throw ObjectStoreError(QStringLiteral("listing %1 failed: the answer is not a bucket listing").arg(identity()));
    // A server that ignores max-keys still gives no more than asked for.
    if (names.size() > maxKeys)
        names.resize(maxKeys);
    co_return names;
}

QCoro::Task<QByteArray> S3Bucket::get(QString name) {
    // Encoded segment by segment so that the slashes stay separators: "a b/c.dcm" in bucket "x"
    // gives "/x/a%20b/c.dcm".
    QByteArray path = '/' + uriEncode(m_settings.bucket);
    for (const QString &segment : name.split(QLatin1Char('/')))
        path += '/' + uriEncode(segment);
    QCoro::Task<QByteArray> sending = send(request(path, {}), QStringLiteral("downloading \"%1\" from %2").arg(name, identity()));
    QByteArray body = co_await sending;
    co_return body;
}

// ---- LocalBucket ----

LocalBucket::LocalBucket(QString dir) : m_dir(QDir(dir).absolutePath()) {}

QString LocalBucket::identity() const { return QStringLiteral("folder bucket %1").arg(m_dir); }

QCoro::Task<QStringList> LocalBucket::list(QString prefix, int maxKeys) {
    if (!QFileInfo(m_dir).isDir())
        throw ObjectStoreError(QStringLiteral("listing %1 failed: the folder does not exist").arg(identity()));
    // Kept as UTF-8 because S3 lists keys in byte order, and sorting these bytes gives the same.
    // The folder is walked to its end before the cut to maxKeys, since the iterator's order is not
    // sorted.
    QList<QByteArray> names;
    QDirIterator it(m_dir, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    const QDir root(m_dir);
    while (it.hasNext()) {
        const QString name = root.relativeFilePath(it.next());
        if (name.startsWith(prefix))
            names << name.toUtf8();
    }
    std::sort(names.begin(), names.end());
    QStringList result;
    for (qsizetype i = 0; i < names.size() && i < maxKeys; ++i)
        result << QString::fromUtf8(names[i]);
    co_return result;
}

QCoro::Task<QByteArray> LocalBucket::get(QString name) {
    const QString path = QDir::cleanPath(m_dir + QLatin1Char('/') + name);
    // cleanPath has resolved any "..", so for the folder "/data" the name "../x" becomes "/x" and
    // is refused, while "a/../b" becomes "/data/b" and passes. The slash in the comparison keeps
    // out a sibling such as "/data2".
    if (QDir::isAbsolutePath(name) || !path.startsWith(m_dir + QLatin1Char('/')))
        throw ObjectStoreError(QStringLiteral("\"%1\" is not an object name of %2").arg(name, identity()));
    QCoro::Task<QByteArray> reading = readWholeFile(path);
    QByteArray bytes = co_await reading;
    co_return bytes;
}

// ---- ObjectCache ----

ObjectCache::ObjectCache(QString dir, std::chrono::seconds maxAge) : m_dir(std::move(dir)), m_maxAge(maxAge) {}

QString ObjectCache::pathOf(const QString &identity, const QString &name) const {
    // Hashing gives a fixed-length file name whatever characters the object name has. The newline
    // keeps pairs apart that would join to the same text, such as "ab" with "c" and "a" with "bc".
    return m_dir + QLatin1Char('/') + QString::fromLatin1(sha256Hex((identity + QLatin1Char('\n') + name).toUtf8()));
}

bool ObjectCache::fresh(const QString &path) const {
    const QFileInfo info(path);
    // The age must be below the limit: with 60 seconds, an entry 59 seconds old is fresh and one
    // of 60 is not.
    return info.isFile() &&
           info.lastModified().secsTo(QDateTime::currentDateTime()) < qint64(m_maxAge.count());
}

std::optional<QByteArray> ObjectCache::find(const QString &identity, const QString &name) const {
    const QString path = pathOf(identity, name);
    // Age counts from the last write, so reading does not extend an entry's life. A stale file is
    // a miss but stays on disk until purgeExpired() or a new put().
    if (!fresh(path))
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

void ObjectCache::put(const QString &identity, const QString &name, const QByteArray &bytes) {
    // A cache that cannot be written only costs a download next time.
    if (!makeOwnerOnlyPath(m_dir))
        return;
    // QSaveFile writes to a temporary file and renames it on commit, so find() does not meet a
    // half-written entry. After a short write commit() is not reached, and an older entry stays as
    // it was.
    QSaveFile file(pathOf(identity, name));
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        makeOwnerOnly(file.fileName()); // a new file gets the default mode
}

void ObjectCache::purgeExpired() {
    // Looks at the files directly in the folder whatever their names, so a foreign file kept there
    // would be deleted once it is old enough.
    QDirIterator it(m_dir, QDir::Files | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!fresh(path))
            QFile::remove(path);
    }
}

} // namespace tavorin
