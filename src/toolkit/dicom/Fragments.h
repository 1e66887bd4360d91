#pragma once

#include <QtGlobal>

#include <functional>
#include <vector>

namespace tavorin::toolkit {

// The fragments [first, last) that hold one frame of encapsulated pixel data.
struct FragmentRange {
    int first = 0;
    int last = 0;
    bool operator==(const FragmentRange &) const = default;
};

// Assigns the fragments of encapsulated pixel data to frames.
// `fragmentOffsets` are the offsets of each fragment's item tag from the first fragment's item
// tag; `frameOffsets` the basic or extended offset table (empty when there is none). Without a
// table: one frame takes every fragment, as many fragments as frames take one each, and
// otherwise a fragment for which `startsCodeStream` holds begins the next frame.
// Throws DecodeError when the fragments cannot be matched to `frameCount` frames.
std::vector<FragmentRange> assignFragmentsToFrames(const std::vector<quint64> &fragmentOffsets,
                                                   const std::vector<quint64> &frameOffsets, int frameCount,
                                                   const std::function<bool(int fragment)> &startsCodeStream);

// The frame count that `assignFragmentsToFrames` can meet, from `declared` (at least 1): kept
// while the fragments can hold it, else lowered to what they hold. `declared` stays when a usable
// offset table has as many entries, or when the fragments alone make that many frames as the
// decoder's fallback finds them (one frame, one fragment per frame, or one code stream per
// frame), whatever the table says. Otherwise a usable table holds one frame per entry. Without
// one, every frame needs a fragment of its own: a count above the fragments becomes the number of
// fragments that begin a code stream (the first always does), so that one frame in several
// fragments stays one frame; with no start markers to go by (`startsCodeStream` empty: RLE takes
// one fragment per frame), the number of fragments.
int framesHeldByFragments(const std::vector<quint64> &fragmentOffsets, const std::vector<quint64> &frameOffsets,
                          int declared, const std::function<bool(int fragment)> &startsCodeStream);

} // namespace tavorin::toolkit
