#pragma once

#include "store/ObjectStore.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace tavorin {

// The demo data set's bucket. Objects are named "output_files/<SOP Instance UID>.<ext>".
// Downloads from a remote bucket go through the disk cache (30 days), so a repeated import
// works offline once the listing answers. UI thread.
class DemoStorageClient {
public:
    static inline const QString prefix = QStringLiteral("output_files");
    static constexpr int maxKeys = 700;
    static constexpr std::chrono::seconds cacheMaxAge{2592000};

    // `cache` may be null (a folder bucket needs none).
    DemoStorageClient(std::unique_ptr<ObjectStore> store, std::unique_ptr<ObjectCache> cache);

    // The bucket the settings name (environment first, then the profile's settings):
    //   TAVORIN_DEMO_BUCKET / demo/bucket           bucket name; none: the folder bucket below
    //   TAVORIN_DEMO_ENDPOINT / demo/endpoint       default https://s3.<region>.amazonaws.com
    //   TAVORIN_DEMO_REGION / demo/region           default us-east-1
    //   TAVORIN_DEMO_ACCESS_KEY_ID / demo/accessKeyId, TAVORIN_DEMO_ACCESS_KEY_SECRET /
    //   demo/accessKeySecret                        none: unsigned requests
    //   TAVORIN_DEMO_DIR / demo/localDir            the folder bucket; default: the one shipped
    // Fails with ObjectStoreError when they do not make a usable bucket.
    static std::unique_ptr<DemoStorageClient> fromSettings();
    // The folder bucket shipped with the program: <program folder>/../share/tavorin/demo-bucket.
    static QString shippedBucketDir();

    // One listing under the prefix, at most maxKeys names, in the bucket's order.
    QCoro::Task<QStringList> listDemoObjects();
    // One download (or a fresh cache entry).
    QCoro::Task<QByteArray> fetchDemoObject(QString name);

    ObjectStore &store() { return *m_store; }

private:
    std::unique_ptr<ObjectStore> m_store;
    std::unique_ptr<ObjectCache> m_cache;
};

// The SOP Instance UID an object name stands for: the part between the first and the second
// "/" (or the end), cut before its first ".". Fails for a name without "/".
QString demoObjectKey(const QString &name);

struct DemoImportResult {
    int listed = 0;
    int downloaded = 0;
    int skipped = 0;
};

// Lists the demo objects and stores, one after the other, those whose key is not stored yet
// (a skipped one is logged). `progress` gets handled / listed x 100 after each stored object.
// A failure ends the import there; what was stored stays stored.
QCoro::Task<DemoImportResult> importDemoObjects(DemoStorageClient &client, std::function<void(int)> progress);

} // namespace tavorin
