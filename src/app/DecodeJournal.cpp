/*
 * Keeps a crash marker on disk: the file lists the decodes under way and any pending prefetch, so
 * lines still there at the next start name the work a dead run was doing. Opening reads those
 * leftovers first, then truncates the file for this run and registers for the workers' reports.
 * The lists and the file are shared under one mutex, and closing deletes the file.
 */
#include "app/DecodeJournal.h"

#include "app/Log.h"
#include "app/OwnerOnly.h"

#include <QDir>
#include <QFileInfo>

namespace tavorin {

namespace {
const QByteArray prefetchingLine = "prefetching";
const QByteArray decodingPrefix = "decoding ";
} // namespace

DecodeJournal &DecodeJournal::shared() {
    static auto *journal = new DecodeJournal; // lives for the run: decode workers report to it at exit
    return *journal;
}

void DecodeJournal::open(const QString &path) {
    {
        std::lock_guard lock(m_mutex);
        if (m_file.isOpen())
            return;
        QFile previous(path);
        if (previous.open(QIODevice::ReadOnly)) {
            for (const QByteArray &raw : previous.readAll().split('\n')) {
                const QByteArray line = raw.trimmed();
                if (line == prefetchingLine) {
                    m_previousRunEnded = true;
                } else if (line.startsWith(decodingPrefix)) {
                    m_previousRunEnded = true;
                    const QString id = QString::fromUtf8(line.mid(decodingPrefix.size()));
                    // An image that was decoding twice at once has two lines; it is named once.
                    if (!m_previousImages.contains(id))
                        m_previousImages << id;
                }
            }
        }
        m_refused = QSet<QString>(m_previousImages.cbegin(), m_previousImages.cend());
        makeOwnerOnlyPath(QFileInfo(path).absolutePath());
        m_file.setFileName(path);
        if (!m_file.open(QIODevice::ReadWrite | QIODevice::Truncate | QIODevice::Unbuffered))
            qCWarning(lcApp) << "no decode journal:" << path << m_file.errorString();
        else
            makeOwnerOnly(path); // it names the images

    }
    if (m_previousRunEnded) {
        qCWarning(lcApp).noquote() << "the previous run ended abnormally while"
                                   << (m_previousImages.isEmpty() ? QStringLiteral("prefetching")
                                                                  : "decoding " + m_previousImages.join(QStringLiteral(", ")))
                                   << "- this run starts without the automatic prefetch";
    }
    // Registered only after m_refused is filled, so the first decode reported is already checked
    // against it.
    toolkit::DecodeActivity::setObserver(this);
}

void DecodeJournal::close() {
    toolkit::DecodeActivity::setObserver(nullptr);
    std::lock_guard lock(m_mutex);
    if (m_file.isOpen()) {
        m_file.close();
        m_file.remove();
    }
}

bool DecodeJournal::previousRunEndedInDecoding() const {
    std::lock_guard lock(m_mutex);
    return m_previousRunEnded;
}

QStringList DecodeJournal::previousImages() const {
    std::lock_guard lock(m_mutex);
    return m_previousImages;
}

void DecodeJournal::prefetchQueued(int count) {
    std::lock_guard lock(m_mutex);
    const bool was = m_prefetchPending > 0;
    m_prefetchPending += count;
    // Only the change between none and some pending touches the file: 0 to 5 writes, 5 to 8 does
    // not.
    if (was != (m_prefetchPending > 0))
        write();
}

void DecodeJournal::prefetchFinished() {
    std::lock_guard lock(m_mutex);
    if (m_prefetchPending > 0 && --m_prefetchPending == 0)
        write();
}

bool DecodeJournal::decodeStarting(const QString &imageId, QString &reason) {
    std::lock_guard lock(m_mutex);
    // A refused image never enters m_decoding, so this run's journal does not name it and the next
    // run may try it again.
    if (m_refused.contains(imageId)) {
        reason = QStringLiteral("not decoded in this run: the previous run ended while decoding it");
        return false;
    }
    m_decoding << imageId;
    write();
    return true;
}

void DecodeJournal::decodeEnded(const QString &imageId) {
    std::lock_guard lock(m_mutex);
    // Takes out one entry, so an image decoding twice stays listed until both decodes end.
    if (m_decoding.removeOne(imageId))
        write();
}

// Overwrites from the start, then cuts to the new length: going from 40 bytes to 12 would
// otherwise leave 28 stale bytes to be read as entries. With nothing under way the file is empty,
// which the next run takes as a normal end.
void DecodeJournal::write() {
    if (!m_file.isOpen())
        return;
    QByteArray text;
    if (m_prefetchPending > 0)
        text += prefetchingLine + '\n';
    for (const QString &id : m_decoding)
        text += decodingPrefix + id.toUtf8() + '\n';
    // Unbuffered: each change reaches the system at once, so it survives the process.
    if (!m_file.seek(0) || m_file.write(text) != text.size() || !m_file.resize(text.size()))
        qCWarning(lcApp) << "decode journal not written:" << m_file.errorString();
}

} // namespace tavorin
