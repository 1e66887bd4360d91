#pragma once

#include <QString>

namespace tavorin::toolkit {

// Tells an observer which frames the decode workers are decoding, so that a program can keep a
// journal of them that outlives a crash. Called on the decode workers; the observer must be
// thread-safe and outlive every decode.
class DecodeActivityObserver {
public:
    virtual ~DecodeActivityObserver() = default;
    // Before the frame decodes; false refuses it (the load fails with `reason`).
    virtual bool decodeStarting(const QString &imageId, QString &reason) = 0;
    virtual void decodeEnded(const QString &imageId) = 0;
};

class DecodeActivity {
public:
    // One observer at a time; nullptr removes it.
    static void setObserver(DecodeActivityObserver *observer);
    static DecodeActivityObserver *observer();
};

} // namespace tavorin::toolkit
