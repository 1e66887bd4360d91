#include "store/DicomStore.h"

namespace tavorin {

DicomStore &DicomStore::shared() {
    static DicomStore *instance = new DicomStore;
    return *instance;
}

QCoro::Task<> DicomStore::init() { co_return; }

} // namespace tavorin
