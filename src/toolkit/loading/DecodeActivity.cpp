/*
 * Keeps the current observer in one atomic pointer, so decode workers can read it while another
 * thread replaces it.
 */
#include "toolkit/loading/DecodeActivity.h"

#include <atomic>

namespace tavorin::toolkit {

namespace {
std::atomic<DecodeActivityObserver *> current{nullptr};
}

void DecodeActivity::setObserver(DecodeActivityObserver *observer) { current.store(observer); }

DecodeActivityObserver *DecodeActivity::observer() { return current.load(); }

} // namespace tavorin::toolkit
