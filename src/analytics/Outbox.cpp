#include "analytics/Outbox.h"

#include "app/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

namespace tavorin {

namespace {

QString uuidOf(const QJsonObject &event) { return event.value(QLatin1String("uuid")).toString(); }

} // namespace

Outbox::Outbox(QString path, int limit) : m_path(std::move(path)), m_limit(std::max(1, limit)) { load(); }

void Outbox::load() {
    QFile file(m_path);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcAnalytics) << "cannot read the analytics outbox" << m_path << ":" << file.errorString();
        return;
    }
    const QByteArray content = file.readAll();
    file.close();
    qsizetype unreadable = 0;
    for (const QByteArray &line : content.split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (uuidOf(event).isEmpty()) {
            ++unreadable;
            continue;
        }
        m_lines << line;
        m_uuids << uuidOf(event);
    }
    if (unreadable > 0)
        qCWarning(lcAnalytics) << "the analytics outbox had" << unreadable << "unreadable lines; they are dropped";
    // A torn last line would swallow the next event appended to it.
    if (unreadable > 0 || !content.endsWith('\n') || m_lines.size() > m_limit)
        rewrite();
}

QList<QJsonObject> Outbox::oldest(qsizetype count) const {
    QList<QJsonObject> events;
    for (qsizetype i = 0; i < std::min(count, m_lines.size()); ++i)
        events << QJsonDocument::fromJson(m_lines[i]).object();
    return events;
}

void Outbox::append(const QJsonObject &event) {
    const QByteArray line = QJsonDocument(event).toJson(QJsonDocument::Compact);
    m_lines << line;
    m_uuids << uuidOf(event);
    if (m_lines.size() > m_limit) {
        rewrite(); // drops the oldest
        return;
    }
    QFile file(m_path);
    if (!createPrivately() || !file.open(QIODevice::WriteOnly | QIODevice::Append) ||
        file.write(line + '\n') != line.size() + 1)
        qCWarning(lcAnalytics) << "cannot write the analytics outbox" << m_path << ":" << file.errorString();
}

void Outbox::remove(const QSet<QString> &uuids) {
    qsizetype kept = 0;
    for (qsizetype i = 0; i < m_lines.size(); ++i)
        if (!uuids.contains(m_uuids[i])) {
            m_lines[kept] = m_lines[i];
            m_uuids[kept] = m_uuids[i];
            ++kept;
        }
    if (kept == m_lines.size())
        return;
    m_lines.resize(kept);
    m_uuids.resize(kept);
    rewrite();
}

void Outbox::clear() {
    m_lines.clear();
    m_uuids.clear();
    if (QFile::exists(m_path) && !QFile::remove(m_path))
        qCWarning(lcAnalytics) << "cannot remove the analytics outbox" << m_path;
}

void Outbox::rewrite() {
    if (m_lines.size() > m_limit) {
        // A tenth below the limit, so that a full outbox is not rewritten at every event.
        const qsizetype drop = m_lines.size() - m_limit + m_limit / 10;
        m_lines.remove(0, drop);
        m_uuids.remove(0, drop);
        qCWarning(lcAnalytics) << "the analytics outbox is full: the" << drop << "oldest events are dropped";
    }
    if (m_lines.isEmpty()) {
        clear();
        return;
    }
    // The replacement takes the mode of the file it replaces.
    QSaveFile file(m_path);
    if (createPrivately() && file.open(QIODevice::WriteOnly)) {
        for (const QByteArray &line : std::as_const(m_lines))
            file.write(line + '\n');
        if (file.commit())
            return;
    }
    qCWarning(lcAnalytics) << "cannot write the analytics outbox" << m_path << ":" << file.errorString();
}

bool Outbox::createPrivately() const {
    if (QFile::exists(m_path))
        return true;
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QFile file(m_path);
    return file.open(QIODevice::WriteOnly, QFile::ReadOwner | QFile::WriteOwner);
}

} // namespace tavorin
