// EchoCanceller: speexdsp's adaptive echo filter, with its DC notch switched off so the
// cancelled frame keeps the microphone's low end as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/result.h"

namespace orvy::media::speexdsp {

class EchoCanceller {
 public:
  // An echo state for `frame` samples per call and a filter of `filterLength` samples.
  static Result<std::unique_ptr<EchoCanceller>> New(int frame, int filterLength, int rate);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // One frame of microphone and far-end (played) samples cancelled into `out`; each must
  // hold exactly one frame.
  Status Cancel(std::span<const int16_t> mic, std::span<const int16_t> far, std::span<int16_t> out);
  void Reset();
  // Destroys the state; later calls do nothing.
  void Close();
  int frame() const { return frame_; }

 private:
  EchoCanceller(void* st, int frame) : st_(st), frame_(frame) {}
  void* st_;
  int frame_;
};

// Writes 1.0 into the notch radius of a float-build speexdsp 1.2.1 echo state, which the
// library's interface does not offer, and only when the state's layout is the one this
// was measured on (its first fields and the pre-emphasis beside the radius hold the values
// a 960-sample, 48 kHz state must have). Otherwise the notch stays and false is returned:
// a write at a wrong offset would corrupt the heap without a sign.
bool PlainEcho(void* state);

}  // namespace orvy::media::speexdsp

extern "C" int orvy_echo_plain(void* state);
