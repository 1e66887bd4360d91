/*
 * Copies demo objects from an object store into the local DICOM database. The client is built from
 * settings around either a local folder or an S3 bucket with a disk cache, and the rest of the
 * code uses both through the same list and get calls. The import takes one listing, derives a key
 * from each name, asks the database about that key, then fetches and stores the object. Each step
 * is awaited before the next, so one object is in flight at a time.
 */
#include "store/DemoImport.h"

#include "app/Log.h"
#include "app/Profile.h"
#include "store/DicomStore.h"
#include "store/FileImport.h"

#include <QCoreApplication>
#include <QDir>

namespace tavorin {

namespace {

QString setting(const char *env, const QString &key) { return Profile::shared().setting(env, key); }

} // namespace

DemoStorageClient::DemoStorageClient(std::unique_ptr<ObjectStore> store, std::unique_ptr<ObjectCache> cache)
    : m_store(std::move(store)), m_cache(std::move(cache)) {}

QString DemoStorageClient::shippedBucketDir() {
    // cleanPath folds the ".." by text alone: /opt/app/bin gives
    // /opt/app/share/tavorin/demo-bucket.
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/tavorin/demo-bucket"));
}

std::unique_ptr<DemoStorageClient> DemoStorageClient::fromSettings() {
    const QString bucket = setting("TAVORIN_DEMO_BUCKET", QStringLiteral("demo/bucket"));
    if (bucket.isEmpty()) {
        QString dir = setting("TAVORIN_DEMO_DIR", QStringLiteral("demo/localDir"));
        if (dir.isEmpty())
            dir = shippedBucketDir();
        return std::make_unique<DemoStorageClient>(std::make_unique<LocalBucket>(dir), nullptr);
    }
    S3Settings s3;
    s3.bucket = bucket;
    s3.region = setting("TAVORIN_DEMO_REGION", QStringLiteral("demo/region"));
    // Settled before the endpoint, whose default host name is built from the region.
    if (s3.region.isEmpty())
        s3.region = QStringLiteral("us-east-1");
    const QString endpoint = setting("TAVORIN_DEMO_ENDPOINT", QStringLiteral("demo/endpoint"));
    s3.endpoint = QUrl(endpoint.isEmpty() ? QStringLiteral("https://s3.%1.amazonaws.com").arg(s3.region) : endpoint);
    s3.accessKeyId = setting("TAVORIN_DEMO_ACCESS_KEY_ID", QStringLiteral("demo/accessKeyId"));
    s3.secretAccessKey = setting("TAVORIN_DEMO_ACCESS_KEY_SECRET", QStringLiteral("demo/accessKeySecret"));
    auto cache = std::make_unique<ObjectCache>(Profile::shared().dir() + QStringLiteral("/cache/dicom-oss"), cacheMaxAge);
    return std::make_unique<DemoStorageClient>(std::make_unique<S3Bucket>(std::move(s3)), std::move(cache));
}

QCoro::Task<QStringList> DemoStorageClient::listDemoObjects() {
    if (m_cache)
        m_cache->purgeExpired();
    QCoro::Task<QStringList> listing = m_store->list(prefix, maxKeys);
    QStringList names = co_await listing;
    co_return names;
}

QCoro::Task<QByteArray> DemoStorageClient::fetchDemoObject(QString name) {
    if (m_cache) {
        // find and put must use the same pair of identity and name, or a download would not be
        // found again.
        if (std::optional<QByteArray> cached = m_cache->find(m_store->identity(), name))
            co_return *cached;
    }
    QCoro::Task<QByteArray> getting = m_store->get(name);
    QByteArray bytes = co_await getting;
    // Reached only once the download has returned; an exception from it leaves nothing in the
    // cache.
    if (m_cache)
        m_cache->put(m_store->identity(), name, bytes);
    co_return bytes;
}

QString demoObjectKey(const QString &name) {
    const qsizetype first = name.indexOf(QLatin1Char('/'));
    if (first < 0)
        throw ObjectStoreError(QStringLiteral("the demo object name \"%1\" has no \"/\"").arg(name));
    const qsizetype second = name.indexOf(QLatin1Char('/'), first + 1);
    // For "a/bc/d" the slashes are at 1 and 4, so 4 - 1 - 1 = 2 characters are taken: "bc".
    // Without a second slash, -1 takes the rest.
    QString key = name.mid(first + 1, second < 0 ? -1 : second - first - 1);
    if (const qsizetype dot = key.indexOf(QLatin1Char('.')); dot >= 0)
        key.truncate(dot);
    return key;
}

// The client is held by reference across every co_await, so the caller must keep it alive until
// the task ends.
QCoro::Task<DemoImportResult> importDemoObjects(DemoStorageClient &client, std::function<void(int)> progress) {
    DemoImportResult result;
    QCoro::Task<QStringList> listing = client.listDemoObjects();
    const QStringList names = co_await listing;
    result.listed = int(names.size());
    int handled = 0;
    for (const QString &name : names) {
        const QString key = demoObjectKey(name);
        QCoro::Task<bool> looking = DicomStore::shared().hasBinary(key);
        const bool stored = co_await looking;
        if (stored) {
            // English: "the data is there already"
            qCInfo(lcStore).noquote() << QStringLiteral("数据已经存在=>") + key;
            // A skip counts as handled but reports nothing; with 4 listed, two skips and then one
            // stored object report importPercent(3, 4).
            ++handled;
            ++result.skipped;
            continue;
        }
        QCoro::Task<QByteArray> fetching = client.fetchDemoObject(name);
        QByteArray bytes = co_await fetching;
        QString failure;
        // Only storing is inside the try: its errors gain the object's name below, while those of
        // the lookup and the download pass through unchanged.
        try {
            QCoro::Task<QString> storing = DicomStore::shared().addDicomBinary(std::move(bytes));
            co_await storing;
        } catch (const Error &e) {
            failure = e.message();
        }
        if (!failure.isEmpty())
            throw ObjectStoreError(QStringLiteral("the demo object \"%1\" cannot be stored: %2").arg(name, failure));
        ++handled;
        ++result.downloaded;
        progress(importPercent(handled, result.listed));
    }
    co_return result;
}

} // namespace tavorin
