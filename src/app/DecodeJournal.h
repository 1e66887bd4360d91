#pragma once

#include "toolkit/loading/DecodeActivity.h"

#include <QFile>
#include <QSet>
#include <QStringList>

#include <mutex>

namespace tavorin {

// A small file in the profile naming the images being decoded and whether a prefetch is under
// way. A run that ends normally removes it; one that dies leaves it behind, and the next run then
// starts without the automatic prefetch, tells the user once and refuses the images named in it
// (a decoder that killed the process once would do it again). Thread-safe: the decode workers
// report to it.
class DecodeJournal : public toolkit::DecodeActivityObserver {
public:
    static DecodeJournal &shared();

    // Reads what the previous run left at `path`, logs it, then keeps this run's journal there and
    // observes the decode workers. A second call does nothing.
    void open(const QString &path);
    // The run ends normally: the journal goes.
    void close();

    // The previous run ended abnormally while decoding or prefetching.
    bool previousRunEndedInDecoding() const;
    // The images it was decoding then.
    QStringList previousImages() const;

    // Prefetch requests queued and finished; the journal notes whether any are pending.
    void prefetchQueued(int count);
    void prefetchFinished();

    bool decodeStarting(const QString &imageId, QString &reason) override;
    void decodeEnded(const QString &imageId) override;

private:
    DecodeJournal() = default;
    void write(); // precondition: m_mutex held

    mutable std::mutex m_mutex;
    QFile m_file;
    QStringList m_decoding; // one entry per decode under way (an image may decode twice at once)
    int m_prefetchPending = 0;
    bool m_previousRunEnded = false;
    QStringList m_previousImages;
    QSet<QString> m_refused;
};

} // namespace tavorin
