/*
 * Holds the outcome of one load and resumes its waiters through finished(); outcome and state are
 * set before the signal, since a waiter may resume inside the emit, and a late waiter does not
 * suspend at all.
 */
#include "toolkit/loading/ImageLoad.h"

#include <QCoroSignal>

namespace tavorin::toolkit {

void ImageLoad::succeed(ImagePtr image) {
    m_image = std::move(image);
    m_state = State::Loaded;
    emit finished();
}

void ImageLoad::fail(std::exception_ptr error) {
    m_error = std::move(error);
    m_state = State::Failed;
    emit finished();
}

QCoro::Task<ImagePtr> ImageLoad::wait(std::shared_ptr<ImageLoad> load) {
    if (load->state() == State::Loading)
        co_await qCoro(load.get(), &ImageLoad::finished);
    if (load->state() == State::Failed)
        std::rethrow_exception(load->error());
    co_return load->image();
}

} // namespace tavorin::toolkit
