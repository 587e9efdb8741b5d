// The echo canceller on a real sound server (run under with_pulse): speech played to the
// speakers comes back through the server's loop into the microphone, on the devices' own
// clocks and chunking.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "audio_signals.h"
#include "media/audio/audio_io.h"
#include "media/audio/echo_cancel.h"
#include "platform/pulse_audio.h"

namespace orvy::media {
namespace {

using std::chrono::milliseconds;

// Times the private server's loop from the speakers into the room ran dry so far, by its
// log: each time, what it holds grows by the gap, and the room hears the speakers that much
// later, a new echo path. None known under a server that keeps no such log.
int LoopRanDry() {
  const char* dir = std::getenv("ORVY_PULSE_DIR");
  if (dir == nullptr) return 0;
  std::ifstream log(std::string(dir) + "/pulse.log");
  int n = 0;
  for (std::string line; std::getline(log, line);) {
    n += line.find("module-loopback.c: Could not peek into queue") != std::string::npos;
  }
  return n;
}

TEST(PulseEcho, SpeechFromTheSpeakersIsCancelledInTheMicrophone) {
  std::vector<int16_t> speech;
  for (const char* s : {"The quick brown fox jumps over the lazy dog near the river bank.",
                        "Every morning she walks to the station and buys a paper."}) {
    auto one = testing::Speech(s);
    speech.insert(speech.end(), one.begin(), one.end());
  }
  ASSERT_GT(speech.size(), 48000u * 3) << "espeak-ng and sox are needed";
  speech.resize(speech.size() / 960 * 960);

  auto backend = platform::NewPulseAudio();
  auto mixer = std::make_shared<Mixer>();
  mixer->addLocalSource("voice");
  auto ref = std::make_shared<EchoRef>();
  EchoCanceller ec(ref);  // the capture thread's alone until the streams are closed
  std::mutex mu;
  double micEnergy = 0, outEnergy = 0, filterEnergy = 0;
  int delayMeasured = -2;  // the delay when measuring began
  int delayMoves = 0;      // times the canceller's delay changed while measuring
  int delayLast = -2;
  // What the microphone heard and what the speakers played, each from its stream's start,
  // to see whether the loop's path itself held still while the depth was measured.
  std::vector<int16_t> heard, played;
  size_t measuredFrom = 0;
  // Where the played stream stood, by the speakers' stamps, when each microphone frame was
  // heard: its first sample's index in `heard` and the played position sounding then.
  std::vector<std::pair<size_t, double>> sounding;
  int frames = 0;
  int stalls = 0;  // times the speakers' stream stopped for longer than the ring trusts it
  int resetsFound = -1;  // the canceller's resets when it first had a delay
  bool stalled = false;
  double worstLate = 0;  // ms: the most a frame reached us after the microphone had it
  double spanLo = 1e18, spanHi = -1e18;
  std::vector<int16_t> copy;
  AudioIO::Parts parts;
  parts.mixer = mixer;
  parts.echo = ref;
  parts.clock = SteadyClock();
  auto start = std::chrono::steady_clock::now();
  parts.on_frame = [&](std::span<const int16_t> frame, int, TimePoint at) {
    copy.assign(frame.begin(), frame.end());
    ec.process(copy, at);
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    ++frames;
    // Where the canceller's span of the played stream stood against the microphone's samples
    // since it had a delay: every move of it is a new echo path for the filter.
    if (ec.delay() >= 0 && resetsFound < 0) resetsFound = ec.resets();
    if (ec.delay() >= 0) {
      double span = ec.align().end() - static_cast<double>(heard.size() + frame.size());
      spanLo = std::min(spanLo, span);
      spanHi = std::max(spanHi, span);
    }
    worstLate = std::max(worstLate, std::chrono::duration<double, std::milli>(now - at).count());
    if (auto now = ref->clock(at)) sounding.emplace_back(heard.size(), *now);
    heard.insert(heard.end(), frame.begin(), frame.end());
    if (int64_t written = ref->written(); written > static_cast<int64_t>(played.size())) {
      size_t from = played.size();
      played.resize(static_cast<size_t>(written));
      ref->read(static_cast<int64_t>(from), std::span(played).subspan(from));
    }
    bool stale = frames > 50 && !ref->clock(at);
    if (stale && !stalled) ++stalls;
    stalled = stale;
    // Measured over the last 8 s: the finder settles within the first few seconds, and the
    // filter needs a few more on speech before its depth is its own.
    if (std::chrono::steady_clock::now() - start < std::chrono::seconds(12)) return;
    if (delayMeasured == -2) {
      delayMeasured = ec.delay();
      measuredFrom = heard.size() - frame.size();
    }
    if (delayLast != -2 && ec.delay() != delayLast) ++delayMoves;
    delayLast = ec.delay();
    std::span<const int16_t> filtered = ec.filtered();
    for (size_t i = 0; i < frame.size(); ++i) {
      micEnergy += double(frame[i]) * frame[i];
      outEnergy += double(copy[i]) * copy[i];
      filterEnergy += double(filtered[i]) * filtered[i];
    }
  };
  auto io = AudioIO::Make(*backend, parts);
  ASSERT_TRUE(io.ok()) << io.error().text();
  ASSERT_TRUE((*io)->start("Microphone", "Speakers", 1).ok());
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    size_t at = 0;
    while (!stop) {
      if (mixer->backlog("voice").first < 3) {
        mixer->pushFrame("voice", std::span(speech).subspan(at, 960), 1);
        at = (at + 960) % speech.size();
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  // The room's loop is looked at from 10 s on (see below).
  std::this_thread::sleep_for(milliseconds(9500));
  const int dryBefore = LoopRanDry();
  std::this_thread::sleep_for(milliseconds(10500));
  // The streams close while speech still plays: frames of silence after it would leave the
  // finder without a lag to report.
  (*io)->close();
  stop = true;
  feeder.join();
  const int loopDry = LoopRanDry() - dryBefore;

  std::lock_guard lock(mu);
  EXPECT_GT(frames, 800);
  // Counted from when a played sample should sound by what its stream keeps queued: the
  // private server's sinks hand their monitors each render ahead of that, so the loop's
  // 120 ms come out shorter, by as much as the server runs ahead in that run.
  EXPECT_GE(ec.delay(), 0);
  EXPECT_LE(ec.delay(), 48 * 400);
  double erle = 10 * std::log10(micEnergy / std::max(outEnergy, 1.0));
  // The loop's path at a few loud moments of the measured part, as the canceller sees it:
  // from the played sample that the speakers' stamps say sounded when the microphone heard
  // a window back to where that window's sound was played. A starved machine that let the
  // speakers' stream run dry has everything after it sound later, a new echo path the
  // filter must learn again. Counted by the stamps, not between the two streams' indices:
  // those also slip when the microphone's stream drops a chunk nobody read in time, or
  // start apart by the second the speakers' stream took to start, and neither moves what
  // the canceller lines up. Looked at from two seconds before the measuring began: the
  // delay taken then was found in the second or so before, and a path that moved meanwhile
  // moves the canceller's delay after it.
  std::vector<int> lags, indexLags;
  std::vector<bool> matched;  // each look's window found its played sound
  size_t lastM = 0;
  constexpr size_t kWindow = 4800;
  constexpr int kFar = 48 * 400;  // back from what sounded then, at the first look
  constexpr int kNear = 480;   // either way from the first
  constexpr size_t kBefore = 96000;
  for (auto [m, sounds] : sounding) {
    if (m + kWindow > heard.size() || m + kBefore < measuredFrom) continue;
    if (!lags.empty() && m < lastM + 96000) continue;
    std::span<const int16_t> mic = std::span(heard).subspan(m, kWindow);
    double loud = 0;
    for (int16_t v : mic) loud += double(v) * v;
    if (loud / kWindow < 1e5) continue;  // speech, not a pause
    const int64_t now = std::llround(sounds);
    const int64_t from = lags.empty() ? now - kFar : now - lags[0] - kNear;
    const int span = lags.empty() ? kFar : 2 * kNear;
    if (from < 0 || static_cast<size_t>(from) + span + kWindow > played.size()) continue;
    std::span<const int16_t> there = std::span(played).subspan(static_cast<size_t>(from));
    int lag = testing::BestLag(mic, there, kWindow, span);
    matched.push_back(testing::Correlation(mic, there.subspan(static_cast<size_t>(lag), kWindow)) > 0.9);
    lags.push_back(static_cast<int>(now - (from + lag)));
    indexLags.push_back(static_cast<int>(from + lag - static_cast<int64_t>(m)));
    lastM = m;
  }
  // The stamps of callbacks that came a little late move it by a few samples; a stream
  // that ran dry moves it by a chunk of 10 ms or more. Judged against the median of the
  // looks: one look that matched a neighbouring pitch period of the voice, or found no
  // match in a window of its own, is not a move of the path.
  constexpr int kJitter = 48;
  int median = 0;
  int astray = 0;  // looks away from the median or without a match
  if (!lags.empty()) {
    std::vector<int> sorted = lags;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    median = sorted[sorted.size() / 2];
    for (size_t i = 0; i < lags.size(); ++i) astray += !matched[i] || std::abs(lags[i] - median) > kJitter;
  }
  const bool pathHeld = lags.size() >= 3 && astray <= 1;
  // The filter's part of the depth, before the suppressor's.
  double filterErle = 10 * std::log10(micEnergy / std::max(filterEnergy, 1.0));
  std::cout << "delay " << ec.delay() << " samples (" << delayMeasured << " at 12 s, moved " << delayMoves
            << " times after), ERLE " << erle << " dB (filter " << filterErle << " dB), resets " << ec.resets() << " ("
            << (resetsFound >= 0 ? ec.resets() - resetsFound : 0) << " after the path was found)"
            << ", stalls " << stalls << ", the room's loop ran dry " << loopDry << " times, frames up to " << worstLate
            << " ms late, loop path "
            << (pathHeld ? "held" : "moved") << ", its span moved " << std::round(std::max(spanHi - spanLo, 0.0) * 100) / 100 << " samples (lags";
  for (size_t i = 0; i < lags.size(); ++i) std::cout << " " << lags[i] << (matched[i] ? "" : "?");
  std::cout << ", median " << median << ", " << astray << " astray; between the streams' indices";
  for (int l : indexLags) std::cout << " " << l;
  std::cout << "; heard " << heard.size() << " played " << played.size();
  std::cout << ")\n";
  // At most one reset after the first, while the speakers' stream starts, and none once the
  // canceller found the path but one each time a starved machine let the speakers' stream
  // stop: it comes back later against the microphone, a new echo path the filter must learn
  // again.
  EXPECT_LE(ec.resets(), 2 + stalls);
  if (resetsFound >= 0) {
    EXPECT_LE(ec.resets() - resetsFound, stalls) << "the canceller started over after it had found the path";
  }
  EXPECT_GT(erle, 0);
  // A path that moved while the depth was measured is a new echo path the filter must
  // learn again: this run cannot say how deep the canceller goes.
  if (stalls > 0) GTEST_SKIP() << "the speakers' stream stopped " << stalls << " times: the echo path moved";
  if (loopDry > 0) {
    GTEST_SKIP() << "the room's loop ran dry " << loopDry << " times while the depth was measured: its path moved";
  }
  if (lags.size() < 3) GTEST_SKIP() << "only " << lags.size() << " looks at the room's loop: its path is unknown";
  if (!pathHeld) GTEST_SKIP() << "the room's loop moved while the depth was measured (" << astray << " of "
                              << lags.size() << " looks away from the median)";
  // Nor did the canceller's idea of it move, however late the callbacks came or the
  // speakers' stream ran dry: the echo path lies in the samples, not in their stamps.
  EXPECT_NEAR(ec.delay(), delayMeasured, 48);
  EXPECT_GE(erle, 15);
}

}  // namespace
}  // namespace orvy::media
