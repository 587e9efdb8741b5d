/*
 * Runs speexdsp's echo filter on whole frames of 16-bit samples, after trying to switch off its DC
 * notch through a field inside the library's state. New creates the state, sets its rate and then
 * patches it; Cancel works on it until Close destroys it. A layout that does not match is logged
 * but is no error, and the canceller then runs with the notch on.
 */
#include "media/audio/speexdsp/echo_canceller.h"

#include <speex/speex_echo.h>

#include <atomic>
#include <cstring>

#include "common/log.h"

namespace orvy::media::speexdsp {

namespace {

// The float build of speexdsp 1.2.1 on 64-bit Linux, as measured on a state made with
// frame 960, filter 10080 and rate 48000.
struct Field {
  size_t at;
  int32_t i;
  float f;
  bool isFloat;
};
// M is the filter length in frames, rounded up: 10080 / 960 = 10.5, so 11. A state made with
// another frame size fails at the first entry and keeps its notch.
constexpr Field kLayout[] = {
    {0, 960, 0, false},     // frame_size
    {4, 1920, 0, false},    // window_size
    {8, 11, 0, false},      // M
    {36, 48000, 0, false},  // sampling_rate
    {288, 0, 0.9f, true},   // preemph
    {292, 0, 0.992f, true}, // notch_radius
};
constexpr size_t kNotchRadius = 292;

std::atomic<bool> warned{false};

}  // namespace

bool PlainEcho(void* state) {
  auto* bytes = static_cast<unsigned char*>(state);
  for (const Field& f : kLayout) {
    bool holds = false;
    if (f.isFloat) {
      float v = 0;
      std::memcpy(&v, bytes + f.at, sizeof v);
      holds = v == f.f;
    } else {
      int32_t v = 0;
      std::memcpy(&v, bytes + f.at, sizeof v);
      holds = v == f.i;
    }
    if (!holds) {
      // The exchange lets one caller log per process, however many states fail the check.
      if (!warned.exchange(true)) {
        LogLine("speexdsp: the echo state's layout is not the one known, so its DC notch stays on");
      }
      return false;
    }
  }
  const float one = 1.0f;
  // Reached only after all the fields matched. The radius is one of them, so a second call on a
  // patched state finds 1.0 instead of 0.992 and returns false.
  std::memcpy(bytes + kNotchRadius, &one, sizeof one);
  return true;
}

Result<std::unique_ptr<EchoCanceller>> EchoCanceller::New(int frame, int filterLength, int rate) {
  SpeexEchoState* st = speex_echo_state_init(frame, filterLength);
  if (st == nullptr) return Error("speexdsp: no echo state");
  speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  // Must follow the rate call, since the table expects 48000 in the state.
  PlainEcho(st);
  return std::unique_ptr<EchoCanceller>(new EchoCanceller(st, frame));
}

EchoCanceller::~EchoCanceller() { Close(); }

Status EchoCanceller::Cancel(std::span<const int16_t> mic, std::span<const int16_t> far,
                                   std::span<int16_t> out) {
  auto whole = [this](size_t n) { return n == static_cast<size_t>(frame_); };
  // The library gets bare pointers and cannot see the spans' lengths, so a short one would be
  // overrun.
  if (st_ == nullptr || !whole(mic.size()) || !whole(far.size()) || !whole(out.size())) {
    return Error("speexdsp: Cancel needs whole frames");
  }
  speex_echo_cancellation(static_cast<SpeexEchoState*>(st_), mic.data(), far.data(), out.data());
  return Ok();
}

void EchoCanceller::Reset() {
  if (st_ != nullptr) speex_echo_state_reset(static_cast<SpeexEchoState*>(st_));
}

void EchoCanceller::Close() {
  if (st_ == nullptr) return;
  speex_echo_state_destroy(static_cast<SpeexEchoState*>(st_));
  st_ = nullptr;
}

}  // namespace orvy::media::speexdsp

extern "C" int orvy_echo_plain(void* state) { return orvy::media::speexdsp::PlainEcho(state) ? 1 : 0; }
