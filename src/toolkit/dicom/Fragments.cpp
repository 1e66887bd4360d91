/*
 * Matches the fragments of encapsulated pixel data to frames, and works out how many frames the
 * fragments can carry. Both functions share byOffsetTable, which turns a table into ranges or
 * throws. Assignment treats a bad table as an error, while the count catches that error and goes
 * on with the fragments alone. A caller can therefore lower the declared count first and, if it
 * does, must decide separately whether to pass the table on to the assignment.
 */
#include "toolkit/dicom/Fragments.h"

#include "toolkit/dicom/TransferSyntax.h"

#include <algorithm>
#include <string>

namespace tavorin::toolkit {

namespace {

std::vector<FragmentRange> byOffsetTable(const std::vector<quint64> &fragmentOffsets,
                                         const std::vector<quint64> &frameOffsets) {
    const int fragments = int(fragmentOffsets.size());
    std::vector<FragmentRange> frames;
    frames.reserve(frameOffsets.size());
    for (size_t k = 0; k < frameOffsets.size(); ++k) {
        // Strict order matters: two equal offsets would give the earlier frame an empty range.
        if (k > 0 && frameOffsets[k] <= frameOffsets[k - 1])
            throw DecodeError("the offset table is not in ascending order");
        // The binary search relies on ascending fragment offsets. With fragments at 0, 100 and 250
        // and a table of 0 and 250, the frames become [0, 2) and [2, 3).
        const auto first = std::lower_bound(fragmentOffsets.begin(), fragmentOffsets.end(), frameOffsets[k]);
        if (first == fragmentOffsets.end() || *first != frameOffsets[k])
            throw DecodeError("offset table entry " + std::to_string(k) + " points between fragments");
        const int begin = int(first - fragmentOffsets.begin());
        // The next entry is not checked yet. If it is out of order or between fragments, the next
        // round throws, so an end taken from it is not returned.
        const int end = k + 1 < frameOffsets.size()
                            ? int(std::lower_bound(fragmentOffsets.begin(), fragmentOffsets.end(), frameOffsets[k + 1]) -
                                  fragmentOffsets.begin())
                            : fragments;
        frames.push_back({begin, end});
    }
    return frames;
}

} // namespace

std::vector<FragmentRange> assignFragmentsToFrames(const std::vector<quint64> &fragmentOffsets,
                                                   const std::vector<quint64> &frameOffsets, int frameCount,
                                                   const std::function<bool(int fragment)> &startsCodeStream) {
    const int fragments = int(fragmentOffsets.size());
    if (fragments == 0)
        throw DecodeError("the pixel data holds no fragments");
    if (frameCount < 1)
        throw DecodeError("the image has no frames");

    if (!frameOffsets.empty()) {
        if (int(frameOffsets.size()) != frameCount)
            throw DecodeError("the offset table has " + std::to_string(frameOffsets.size()) + " entries for " +
                              std::to_string(frameCount) + " frames");
        return byOffsetTable(fragmentOffsets, frameOffsets);
    }
    if (frameCount == 1)
        return {{0, fragments}};
    std::vector<FragmentRange> frames;
    if (fragments == frameCount) {
        for (int i = 0; i < fragments; ++i)
            frames.push_back({i, i + 1});
        return frames;
    }
    // Fragment 0 opens a frame without being asked about, so frames.back() has an element to
    // extend. With starts at 0 and 2 of four fragments, the ranges are [0, 2) and [2, 4).
    for (int i = 0; i < fragments; ++i) {
        if (i == 0 || startsCodeStream(i))
            frames.push_back({i, i + 1});
        else
            frames.back().last = i + 1;
    }
    if (int(frames.size()) != frameCount)
        throw DecodeError("cannot tell the frames apart: " + std::to_string(fragments) + " fragments, " +
                          std::to_string(frames.size()) + " code streams, " + std::to_string(frameCount) + " frames");
    return frames;
}

int framesHeldByFragments(const std::vector<quint64> &fragmentOffsets, const std::vector<quint64> &frameOffsets,
                          int declared, const std::function<bool(int fragment)> &startsCodeStream) {
    const int fragments = int(fragmentOffsets.size());
    declared = std::max(declared, 1);
    if (fragments == 0)
        return 1;
    bool tableHolds = false;
    if (!frameOffsets.empty()) {
        try {
            // Called only for its checks; the ranges are dropped.
            byOffsetTable(fragmentOffsets, frameOffsets);
            tableHolds = true;
        } catch (const DecodeError &) {
            // The decoder then goes by the fragments alone; so does the count.
        }
    }
    const int entries = int(frameOffsets.size());
    if (tableHolds && entries == declared)
        return declared;
    // Counted only when needed: a pass over every fragment.
    const auto codeStreams = [&] {
        int streams = 1;
        for (int i = 1; i < fragments; ++i)
            streams += startsCodeStream(i) ? 1 : 0;
        return streams;
    };
    // The decoder falls back on the fragments alone when the table names another count (a table
    // of fewer entries than frames is a common fault); a count it finds that way stays.
    if (declared == 1 || declared == fragments || (declared < fragments && startsCodeStream && codeStreams() == declared))
        return declared;
    // A table of 3 entries lowers a declared 5 to 3, but a longer table does not raise the
    // declared count.
    if (tableHolds)
        return std::min(declared, entries);
    if (declared <= fragments)
        return declared;
    // Reached only when more frames are declared than there are fragments. For 10 declared frames
    // and four fragments with starts at 0 and 2, the answer is 2; without a start test it is 4.
    return startsCodeStream ? codeStreams() : fragments;
}

} // namespace tavorin::toolkit
