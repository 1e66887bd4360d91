#pragma once

#include "app/Errors.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace tavorin {

// A failure talking to a PACS. The message names the server and the reason, never a secret.
class PacsError : public Error {
public:
    explicit PacsError(QString message) : Error(std::move(message), QStringLiteral("PacsError")) {}
};

// One PACS the user set up: either a DICOMweb service (base URL, optional basic or bearer
// authentication) or a DIMSE peer (its AE title, host and port, with our own AE title and the
// port our storage service listens on for C-MOVE). A plain value.
struct PacsServer {
    enum class Kind { DicomWeb, Dimse };

    QString name;
    Kind kind = Kind::DicomWeb;

    QUrl baseUrl;      // DICOMweb: the service root, e.g. http://127.0.0.1:8042/dicom-web
    QString user;      // basic authentication when set
    QString password;  // secret
    QString token;     // secret; bearer authentication when set (wins over basic)

    QString peerAeTitle; // DIMSE
    QString host;
    int port = 104;
    QString localAeTitle = QStringLiteral("TAVORIN");
    int localPort = 0; // 0: no storage service of ours, so no C-MOVE
    bool useMove = false; // retrieve with C-MOVE to our storage service rather than C-GET

    // "name (http://host:port/path)" or "name (AET@host:port)": for log lines and messages,
    // without user, password or token.
    QString describe() const;
    bool hasSecret() const { return !password.isEmpty() || !token.isEmpty(); }
};

// Checks a server before it is used or saved; throws PacsError naming what is wrong: an empty
// or unusual name, a URL that is not http(s), plain http off this machine, an AE title longer
// than 16 characters or with backslashes or control characters, a port outside 1..65535.
void validatePacsServer(const PacsServer &server);

// The servers kept in the profile's settings under "pacs/<name>/...". Secrets sit in the same
// file, which is made owner-only (0600) before a secret is written. UI thread, like Profile.
namespace PacsServers {
QList<PacsServer> all();
std::optional<PacsServer> find(const QString &name);
// Validates, then adds or replaces the server of that name.
void save(const PacsServer &server);
// False when there was none.
bool remove(const QString &name);
} // namespace PacsServers

} // namespace tavorin
