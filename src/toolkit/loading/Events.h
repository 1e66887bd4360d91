#pragma once

#include <QObject>
#include <QString>

namespace tavorin::toolkit {

// The toolkit's global event source. Signals are emitted on the UI thread.
class Events : public QObject {
    Q_OBJECT

public:
    static Events &shared();

    // Event names as the application knows them.
    static constexpr const char *IMAGE_CACHE_IMAGE_ADDED = "IMAGE_CACHE_IMAGE_ADDED";
    static constexpr const char *IMAGE_CACHE_IMAGE_REMOVED = "IMAGE_CACHE_IMAGE_REMOVED";
    static constexpr const char *ELEMENT_ENABLED = "ELEMENT_ENABLED";
    static constexpr const char *ELEMENT_DISABLED = "ELEMENT_DISABLED";

signals:
    void imageCacheImageAdded(const QString &imageId);
    void imageCacheImageRemoved(const QString &imageId);
    void imageLoadFailed(const QString &imageId, const QString &error);
    // A rendering engine took or dropped a viewport.
    void elementEnabled(const QString &viewportId, const QString &renderingEngineId);
    void elementDisabled(const QString &viewportId, const QString &renderingEngineId);

private:
    Events() = default;
};

} // namespace tavorin::toolkit
