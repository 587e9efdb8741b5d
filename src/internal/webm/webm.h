// The voice-note file: one Opus track in a WebM (Matroska, document type "webm") file,
// built whole in memory from the packets of a recording and handed over in one write,
// plus the durations and the waveform picture that a voice note shows.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/result.h"

namespace orvy::webm {

// The one error of a packet, a channel count or a packet list that cannot make a file.
inline constexpr const char* kNotOpus = "not an Opus packet";

using Packet = std::vector<uint8_t>;
// Receives the complete file; its error is what Write returns.
using Writer = std::function<Status(std::span<const uint8_t> file)>;

// The packet's duration in samples at 48 kHz, read from its table of contents.
Result<int> Samples(std::span<const uint8_t> packet);

// The playable duration in ms: every packet's samples less the pre-skip. The channel count
// and the input sample rate do not change it; they are taken so the call reads like Write.
Result<int64_t> Length(int channels, uint16_t pre_skip, uint32_t sample_rate,
                       std::span<const Packet> packets);

// Writes the file with one call of `writer`; nothing when the input is not a valid
// recording (1 or 2 channels, at least one packet, every packet's duration readable).
Status Write(const Writer& writer, int channels, uint16_t pre_skip, uint32_t sample_rate,
             std::span<const Packet> packets);

// `n` bytes 0–255: the loudest level of each of n equal stretches of `levels`, relative to
// the loudest of all, on a square-root scale so quiet speech still shows.
std::vector<uint8_t> Waveform(std::span<const float> levels, int n);

}  // namespace orvy::webm
