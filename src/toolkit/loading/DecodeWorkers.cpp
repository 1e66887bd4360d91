#include "toolkit/loading/DecodeWorkers.h"

#include "toolkit/dicom/isolation/DecoderProcesses.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

Q_LOGGING_CATEGORY(lcWorkers, "tavorin.toolkit.workers")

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

DecodeWorkersDrain::~DecodeWorkersDrain() {
    // Reached with the workers not yet drained only when main ends some other way.
    if (!m_drained)
        exit(EXIT_FAILURE);
}

bool DecodeWorkersDrain::drain() {
    if (!m_drained) {
        m_drained = DecodeWorkers::drain(m_waitMsecs);
        qCDebug(lcWorkers) << "decode workers drained at exit:" << (*m_drained ? "none left" : "decodes still running");
    }
    return *m_drained;
}

int DecodeWorkersDrain::exit(int status) {
    if (drain())
        return status;
    qCWarning(lcWorkers) << "decodes still running at exit: leaving without tearing down";
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace tavorin::toolkit
