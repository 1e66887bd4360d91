#pragma once

#include <QString>
#include <QUrl>

namespace tavorin {

// Whether `host` names this machine: "localhost" or a loopback address.
bool isLoopbackHost(const QString &host);

// Whether data may be sent to `url`: https to any host, plain http only to this machine (test
// servers and a local relay), since anything else would cross the network unencrypted.
bool isSecureOrLoopback(const QUrl &url);

} // namespace tavorin
