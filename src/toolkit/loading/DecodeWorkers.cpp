#include "toolkit/loading/DecodeWorkers.h"

#include "toolkit/dicom/isolation/DecoderProcesses.h"

#include <algorithm>

namespace tavorin::toolkit {

int decodeWorkerCount(std::optional<int> logicalProcessors) {
    if (!logicalProcessors || *logicalProcessors <= 0)
        return 3;
    const int count = std::min(*logicalProcessors - 1, 3);
    if (count > 0)
        return count;
    return std::max(1, *logicalProcessors / 2);
}

QThreadPool *DecodeWorkers::pool() {
    static auto *threads = [] {
        auto *p = new QThreadPool; // lives for the run; decode jobs may still be running at exit
        p->setMaxThreadCount(decodeWorkerCount(QThread::idealThreadCount()));
        DecoderProcesses::shared().setSize(p->maxThreadCount());
        p->setObjectName(QStringLiteral("decode workers"));
        return p;
    }();
    return threads;
}

// One decoder process per worker, so that isolated frames decode as widely as the others.
void DecodeWorkers::setWorkerCount(int count) {
    pool()->setMaxThreadCount(std::max(1, count));
    DecoderProcesses::shared().setSize(pool()->maxThreadCount());
}

int DecodeWorkers::workerCount() { return pool()->maxThreadCount(); }

bool DecodeWorkers::drain(int msecs) {
    pool()->clear();
    return pool()->waitForDone(msecs);
}

} // namespace tavorin::toolkit
