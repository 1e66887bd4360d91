#pragma once

#include "store/pacs/PacsQuery.h"
#include "store/pacs/PacsServer.h"

#include <QCoroTask>
#include <QHostAddress>

namespace tavorin {

class PacsRetrieval;

// C-ECHO, C-FIND (study root, study and series level), C-GET and C-MOVE against one DIMSE peer
// through DCMTK's network library. DCMTK blocks, so every association runs on a worker thread
// of Qt's global pool, one at a time per call, and owns its DCMTK objects there from start to
// end (an association object is released or aborted by its destructor). Every wait has a
// timeout: 10 s to connect and negotiate, 30 s for each DIMSE message. Files received for
// C-GET or C-MOVE are written exactly as they travel (data set bytes behind our own file meta
// information) to temporary files of `into`, under names we choose, never the peer's, each
// once `into` has room for it.
// Searches go as UTF-8 when they hold more than ASCII; answers are read in their own
// character set. Call from the UI thread.
class DimseClient {
public:
    // Validates the server; throws PacsError when it is not usable. A search with more than
    // `matchLimit` matches fails and asks to narrow it.
    explicit DimseClient(PacsServer server, int matchLimit = maxMatches);

    QCoro::Task<> echo();
    QCoro::Task<QList<PacsMatch>> find(PacsQuery query);
    // C-GET, or C-MOVE to our own storage service on the server's local port when the server
    // asks for it. Stops at the next file when `into` is cancelled. The peer's failed
    // sub-operations are counted into `into`; a failed association throws PacsError.
    QCoro::Task<> retrieve(QList<RetrieveTarget> targets, PacsRetrieval *into);

    // The most matches a search takes.
    static constexpr int maxMatches = 10000;

private:
    PacsServer m_server;
    int m_matchLimit;
};

// Whether a caller at `callingHost` (an IP address) is the peer whose host name resolved to
// `peerAddresses`. A peer on this machine may call from any of this machine's addresses.
bool isPeerHost(const QString &callingHost, const QList<QHostAddress> &peerAddresses);

} // namespace tavorin
