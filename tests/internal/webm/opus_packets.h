// Real Opus packets made by libopus from a tone with a little noise, for files and duration
// checks that must hold on what an encoder really produces.
#pragma once

#include <vector>

#include "internal/webm/webm.h"

namespace orvy::webm::testing {

struct EncodeOptions {
  int channels = 1;
  int frame_samples = 960;  // at 48 kHz
  int application = 2048;   // OPUS_APPLICATION_VOIP
  int bitrate = 32000;
  int complexity = 10;
};

std::vector<Packet> EncodePackets(int count, const EncodeOptions& options = {});

// The encoder's look-ahead for these options (the pre-skip a player drops).
int Lookahead(const EncodeOptions& options = {});

}  // namespace orvy::webm::testing
