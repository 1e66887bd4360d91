/*
 * Checks PACS settings and keeps each server as a group of keys in the profile. The "kind" key
 * marks that a server exists and decides which other keys are read or written. Every lookup goes
 * through load(), which does not validate, while save() validates first and then rewrites the
 * whole group.
 */
#include "store/pacs/PacsServer.h"

#include "app/Endpoint.h"
#include "app/Log.h"
#include "app/Profile.h"

#include <QRegularExpression>

namespace tavorin {

namespace {

const QString kGroup = QStringLiteral("pacs");

// key("main", "port") gives "pacs/main/port". The slash separates the levels, so a name must not
// contain one.
QString key(const QString &name, const char *field) { return kGroup + QLatin1Char('/') + name + QLatin1Char('/') + QLatin1String(field); }

bool validAeTitle(const QString &aet) {
    // A title of spaces alone counts as empty, but the length is taken untrimmed, so surrounding
    // spaces count towards the 16.
    if (aet.trimmed().isEmpty() || aet.size() > 16)
        return false;
    // Only ASCII from space to tilde passes; the backslash is out because DICOM uses it to
    // separate values.
    for (QChar c : aet)
        if (c.unicode() < 0x20 || c.unicode() > 0x7e || c == QLatin1Char('\\'))
            return false;
    return true;
}

std::optional<PacsServer> load(const QString &name) {
    Profile &profile = Profile::shared();
    const QString kind = profile.value(key(name, "kind"));
    if (kind.isEmpty())
        return std::nullopt;
    PacsServer s;
    s.name = name;
    if (kind == QLatin1String("dimse")) {
        s.kind = PacsServer::Kind::Dimse;
        s.peerAeTitle = profile.value(key(name, "aeTitle"));
        s.host = profile.value(key(name, "host"));
        // A missing or unreadable number becomes 0, not the struct's default of 104, and
        // validatePacsServer() refuses 0 as the peer's port.
        s.port = profile.value(key(name, "port")).toInt();
        s.localAeTitle = profile.value(key(name, "localAeTitle"));
        s.localPort = profile.value(key(name, "localPort")).toInt();
        // Only "move" turns C-MOVE on; any other value means C-GET.
        s.useMove = profile.value(key(name, "retrieve")) == QLatin1String("move");
    } else {
        s.baseUrl = QUrl(profile.value(key(name, "url")));
        s.user = profile.value(key(name, "user"));
        s.password = profile.value(key(name, "password"));
        s.token = profile.value(key(name, "token"));
    }
    return s;
}

} // namespace

QString PacsServer::describe() const {
    if (kind == Kind::Dimse)
        return QStringLiteral("%1 (%2@%3:%4)").arg(name, peerAeTitle, host).arg(port);
    // The query goes as well as the user info, since a URL can carry a key there.
    return QStringLiteral("%1 (%2)").arg(name, baseUrl.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment));
}

void validatePacsServer(const PacsServer &s) {
    static const QRegularExpression namePattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$"));
    // The name comes first because the later messages show it through describe(). "ct.archive-2"
    // passes and "-main" does not, as the first character must be a letter or digit. An overlong
    // name is cut to 80 characters in the message.
    if (!namePattern.match(s.name).hasMatch())
        throw PacsError(QStringLiteral("the PACS name \"%1\" must be 1 to 64 letters, digits, dots, dashes or underscores")
                            .arg(s.name.left(80)));
    if (s.kind == PacsServer::Kind::DicomWeb) {
        const QUrl &url = s.baseUrl;
        const QString shown = s.describe();
        if (!url.isValid() || url.host().isEmpty() || !(url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")))
            throw PacsError(QStringLiteral("PACS %1: the DICOMweb address must be an http or https URL").arg(shown));
        // save() writes the URL as it stands, and hasSecret() looks only at the password and
        // token, so a password inside the URL would not make the file owner-only.
        if (!url.userInfo().isEmpty())
            throw PacsError(QStringLiteral("PACS %1: put the user and password in their own settings, not in the URL").arg(shown));
        if (!isSecureOrLoopback(url))
            throw PacsError(QStringLiteral("PACS %1: plain http is allowed only to this machine; use https").arg(shown));
        // The remaining checks concern DIMSE fields, which a DICOMweb server leaves at their
        // defaults.
        return;
    }
    if (!validAeTitle(s.peerAeTitle) || !validAeTitle(s.localAeTitle))
        throw PacsError(QStringLiteral("PACS %1: AE titles are 1 to 16 printable characters without backslashes").arg(s.describe()));
    if (s.host.isEmpty())
        throw PacsError(QStringLiteral("PACS %1: no host is set").arg(s.describe()));
    // Our own port may be 0, meaning that no storage service listens; the peer's port may not.
    if (s.port < 1 || s.port > 65535 || s.localPort < 0 || s.localPort > 65535)
        throw PacsError(QStringLiteral("PACS %1: ports are 1 to 65535").arg(s.describe()));
    if (s.useMove && s.localPort == 0)
        throw PacsError(QStringLiteral("PACS %1: C-MOVE needs our own port for the server to send to").arg(s.describe()));
}

namespace PacsServers {

// A group without a "kind" is passed over.
QList<PacsServer> all() {
    QList<PacsServer> servers;
    for (const QString &name : Profile::shared().childGroups(kGroup))
        if (std::optional<PacsServer> s = load(name))
            servers << *s;
    return servers;
}

std::optional<PacsServer> find(const QString &name) {
    // With a slash in it, a name such as "a/b" would read keys inside the group of server "a".
    if (name.isEmpty() || name.contains(QLatin1Char('/')))
        return std::nullopt;
    return load(name);
}

void save(const PacsServer &s) {
    // Before any write, so a refused server leaves the saved one of that name untouched.
    validatePacsServer(s);
    Profile &profile = Profile::shared();
    // Owner-only before the secret is written, so it is never on disk readable by others.
    if (s.hasSecret()) {
        profile.setValue(key(s.name, "kind"), s.kind == PacsServer::Kind::Dimse ? QStringLiteral("dimse") : QStringLiteral("dicomweb"));
        profile.restrictToOwner();
    }
    // The whole group goes first, so that nothing of an earlier version survives: a server changed
    // from DICOMweb to DIMSE would otherwise keep its old token in the file.
    profile.remove(kGroup + QLatin1Char('/') + s.name);
    if (s.kind == PacsServer::Kind::Dimse) {
        profile.setValue(key(s.name, "kind"), QStringLiteral("dimse"));
        profile.setValue(key(s.name, "aeTitle"), s.peerAeTitle);
        profile.setValue(key(s.name, "host"), s.host);
        profile.setValue(key(s.name, "port"), QString::number(s.port));
        profile.setValue(key(s.name, "localAeTitle"), s.localAeTitle);
        profile.setValue(key(s.name, "localPort"), QString::number(s.localPort));
        profile.setValue(key(s.name, "retrieve"), s.useMove ? QStringLiteral("move") : QStringLiteral("get"));
    } else {
        profile.setValue(key(s.name, "kind"), QStringLiteral("dicomweb"));
        profile.setValue(key(s.name, "url"), s.baseUrl.toString());
        // Empty values are not written; with the group just removed, a missing key means not set.
        if (!s.user.isEmpty())
            profile.setValue(key(s.name, "user"), s.user);
        if (!s.password.isEmpty())
            profile.setValue(key(s.name, "password"), s.password);
        if (!s.token.isEmpty())
            profile.setValue(key(s.name, "token"), s.token);
    }
    if (s.hasSecret())
        profile.restrictToOwner();
    qCInfo(lcStore).noquote() << "PACS saved:" << s.describe();
}

bool remove(const QString &name) {
    // find() also turns away an empty name or one with a slash, so the removal below stays within
    // one server's group.
    if (!find(name))
        return false;
    Profile::shared().remove(kGroup + QLatin1Char('/') + name);
    return true;
}

} // namespace PacsServers

} // namespace tavorin
