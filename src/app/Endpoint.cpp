/*
 * Judges a URL by its scheme and literal host alone; without a DNS lookup, other host names count
 * as remote.
 */
#include "app/Endpoint.h"

#include <QHostAddress>

namespace tavorin {

bool isLoopbackHost(const QString &host) {
    return host == QLatin1String("localhost") || QHostAddress(host).isLoopback();
}

bool isSecureOrLoopback(const QUrl &url) {
    if (url.scheme() == QLatin1String("https"))
        return true;
    return url.scheme() == QLatin1String("http") && isLoopbackHost(url.host());
}

} // namespace tavorin
