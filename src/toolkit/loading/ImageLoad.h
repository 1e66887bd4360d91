#pragma once

#include "toolkit/loading/Image.h"

#include <QCoroTask>
#include <QObject>

#include <exception>
#include <memory>
#include <stdexcept>

namespace tavorin::toolkit {

// An image that could not be loaded; the message names the image and the cause.
class ImageLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One load of one image, shared by everyone who waits for it: loading, then loaded or failed
// (with the error kept). UI thread only.
class ImageLoad : public QObject {
    Q_OBJECT

public:
    enum class State { Loading, Loaded, Failed };

    explicit ImageLoad(QString imageId) : m_imageId(std::move(imageId)) {}

    const QString &imageId() const { return m_imageId; }
    State state() const { return m_state; }
    ImagePtr image() const { return m_image; }
    std::exception_ptr error() const { return m_error; }

    void succeed(ImagePtr image);
    void fail(std::exception_ptr error);

    // Gives the image once the load has ended, or rethrows its failure.
    static QCoro::Task<ImagePtr> wait(std::shared_ptr<ImageLoad> load);

signals:
    void finished();

private:
    QString m_imageId;
    State m_state = State::Loading;
    ImagePtr m_image;
    std::exception_ptr m_error;
};

} // namespace tavorin::toolkit
