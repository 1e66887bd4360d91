#pragma once

#include "app/Errors.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QNetworkRequest>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace tavorin {

// A bucket could not be listed or read; the message names the bucket or object and the cause.
class ObjectStoreError : public Error {
public:
    explicit ObjectStoreError(QString message) : Error(std::move(message), QStringLiteral("ObjectStoreError")) {}
};

// A read-only bucket of named objects.
class ObjectStore {
public:
    virtual ~ObjectStore() = default;
    // Names under `prefix` in the bucket's order (by their UTF-8 bytes), at most `maxKeys`;
    // no continuation is asked for.
    virtual QCoro::Task<QStringList> list(QString prefix, int maxKeys) = 0;
    virtual QCoro::Task<QByteArray> get(QString name) = 0;
    // Names the bucket in messages and tells cache entries of different buckets apart.
    virtual QString identity() const = 0;
};

// Where an S3 bucket is and how to sign for it. Without an access key the requests go
// unsigned (a public bucket).
struct S3Settings {
    QUrl endpoint; // scheme, host and port; path-style addressing below it
    QString region;
    QString bucket;
    QString accessKeyId;
    QString secretAccessKey;

    bool signs() const { return !accessKeyId.isEmpty(); }
};

// Adds the AWS signature version 4 headers (x-amz-date, x-amz-content-sha256 and
// Authorization) to a request for `service` whose URL path is already percent-encoded.
// `now` is UTC. Headers set on the request before the call are signed too.
void signV4(QNetworkRequest &request, const QByteArray &method, const QByteArray &payloadSha256Hex,
            const QString &region, const QString &service, const QString &accessKeyId,
            const QString &secretAccessKey, const QDateTime &now);

// An S3 bucket spoken to over its REST protocol: ListObjectsV2 and GetObject. UI thread;
// requests run on the caller's event loop.
class S3Bucket : public ObjectStore {
public:
    // Refuses a plain-HTTP endpoint unless it is on this machine.
    explicit S3Bucket(S3Settings settings);
    ~S3Bucket() override;

    QCoro::Task<QStringList> list(QString prefix, int maxKeys) override;
    QCoro::Task<QByteArray> get(QString name) override;
    QString identity() const override;

private:
    QNetworkRequest request(const QByteArray &encodedPath, const QList<QPair<QString, QString>> &query) const;
    QCoro::Task<QByteArray> send(QNetworkRequest request, QString what);

    S3Settings m_settings;
    std::unique_ptr<QNetworkAccessManager> m_network;
};

// A folder laid out like a bucket: an object's name is its path below the folder.
class LocalBucket : public ObjectStore {
public:
    explicit LocalBucket(QString dir);

    QCoro::Task<QStringList> list(QString prefix, int maxKeys) override;
    QCoro::Task<QByteArray> get(QString name) override;
    QString identity() const override;
    const QString &dir() const { return m_dir; }

private:
    QString m_dir;
};

// Downloaded objects kept on disk, each for `maxAge` after it was stored; older entries count
// as missing and go at the next purge. Entries are written whole or not at all.
class ObjectCache {
public:
    ObjectCache(QString dir, std::chrono::seconds maxAge);

    std::optional<QByteArray> find(const QString &identity, const QString &name) const;
    void put(const QString &identity, const QString &name, const QByteArray &bytes);
    void purgeExpired();
    const QString &dir() const { return m_dir; }

private:
    QString pathOf(const QString &identity, const QString &name) const;
    bool fresh(const QString &path) const;

    QString m_dir;
    std::chrono::seconds m_maxAge;
};

} // namespace tavorin
