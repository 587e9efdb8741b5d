// What an H.264 RTP payload carries, read without depacketising it. Every walk is bounded
// by the payload: an aggregation packet stops at a zero length or one running past the end,
// a fragmentation unit needs its two header bytes.
#pragma once

#include <cstdint>
#include <span>

namespace orvy::media {

// 1 when an H.264 RTP payload carries an IDR slice, a sequence or a picture parameter set
// (alone, aggregated or as a fragment), 2 when it carries another slice, 0 otherwise.
int payloadKind(std::span<const uint8_t> payload);

// True when the payload holds a NAL unit of `type`, alone, aggregated or as a fragment.
bool carriesNAL(std::span<const uint8_t> payload, uint8_t type);

// True when the payload opens an access unit: its first unit, alone or the first of an
// aggregation, is a sequence parameter set or an access-unit delimiter.
bool beginsAccessUnit(std::span<const uint8_t> payload);

// True when the payload carries part of a key frame: an IDR slice or a sequence parameter set.
bool keyframePart(std::span<const uint8_t> payload);

}  // namespace orvy::media
