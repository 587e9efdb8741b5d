// Voice notes: the recorder alone (its encoder, the cap, the end that no late frame
// changes), and the notes of the audio side on a virtual sound system: the microphone a
// note opens and keeps, the reports every 100 ms of the manual clock, the capture chain's
// frames (muted in a call, a studio frame's mix-down) decoded back with libopus from the
// file's blocks.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <future>

#include "audio_signals.h"
#include "chain_rig.h"
#include "internal/webm/ebml_reader.h"
#include "media/audio/voice_note.h"

namespace orvy::media {
namespace {

using std::chrono::milliseconds;
using testing::ChainRig;
using testing::Entry;

// The Opus packets of the file's blocks, in order, read without our writer's code.
std::vector<std::vector<uint8_t>> Blocks(const std::vector<uint8_t>& file) {
  std::vector<std::vector<uint8_t>> out;
  auto top = webm::testing::ReadFile(file);
  EXPECT_EQ(top.size(), 2u);
  if (top.size() != 2) return out;
  for (const auto* cluster : top[1].All(0x1F43B675)) {
    for (const auto* block : cluster->All(0xA3)) out.emplace_back(block->data.begin() + 4, block->data.end());
  }
  return out;
}

// libopus decodes the packets; the pre-skip stays in.
std::vector<int16_t> Decode(const std::vector<std::vector<uint8_t>>& packets) {
  int err = 0;
  ::OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
  EXPECT_EQ(err, OPUS_OK);
  std::vector<int16_t> out;
  std::vector<int16_t> pcm(5760);
  for (const auto& p : packets) {
    int n = opus_decode(dec, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), 5760, 0);
    EXPECT_GT(n, 0);
    if (n > 0) out.insert(out.end(), pcm.begin(), pcm.begin() + n);
  }
  opus_decoder_destroy(dec);
  return out;
}

std::vector<int16_t> Silence() { return std::vector<int16_t>(960); }

TEST(NoteRecorder, TheEncoderIsTheNotesOwnAndItsLookaheadIsThePreSkip) {
  auto note = *NoteRecorder::Make();
  EXPECT_EQ(note->preSkip(), 312);
  // Frames of any other length are left out.
  note->frame(std::vector<int16_t>(959), false);
  note->frame(std::vector<int16_t>(1920), false);
  EXPECT_EQ(note->packets(), 0u);
  auto empty = note->finish();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "the voice message is empty");
}

TEST(NoteRecorder, AFrameAfterTheFinishChangesNothing) {
  auto note = *NoteRecorder::Make();
  for (int i = 0; i < 10; ++i) note->frame(testing::Voiced(static_cast<size_t>(i) * 960, 960), true);
  auto first = note->finish();
  ASSERT_TRUE(first.ok());
  // A frame the capture thread had in flight when the note was stopped.
  note->frame(testing::Voiced(0, 960, 1, 30000), false);
  EXPECT_EQ(note->packets(), 10u);
  auto again = note->finish();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->data, first->data);
  EXPECT_EQ(again->waveform, first->waveform);
  EXPECT_EQ(first->duration_ms, (10 * 960 - 312) * 1000 / 48000);
}

// A note is full at 15 minutes. The recorder fills the same way at any cap, so it is filled
// at a cap of a second (15 minutes of frames through the encoder took half a minute); a
// note's file of 15 minutes is the writer's, fed packets the recorder made.
TEST(NoteRecorder, FifteenMinutesFillItAndLaterFramesAreDropped) {
  static_assert(NoteRecorder::kMostPackets * NoteRecorder::kFrameMs == 15 * 60 * 1000);
  EXPECT_EQ((*NoteRecorder::Make())->mostPackets(), NoteRecorder::kMostPackets);

  constexpr size_t kCap = 50;
  auto note = *NoteRecorder::Make(kCap);
  const auto silence = Silence();
  for (size_t i = 0; i + 1 < kCap; ++i) note->frame(silence, false);
  EXPECT_FALSE(note->tick().full);
  note->frame(silence, false);
  NoteRecorder::Tick t = note->tick();
  EXPECT_TRUE(t.full);
  EXPECT_EQ(t.elapsed_ms, 1000);
  note->frame(silence, false);
  EXPECT_EQ(note->tick().elapsed_ms, 1000);
  EXPECT_EQ(note->packets(), kCap);
  auto made = note->finish();
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->duration_ms, 993);  // a second less 312 samples, in whole ms
  EXPECT_EQ(made->waveform, (std::array<uint8_t, 64>{}));

  // 15 minutes of the recorder's packets of silence.
  auto blocks = Blocks(made->data);
  ASSERT_EQ(blocks.size(), kCap);
  std::vector<webm::Packet> packets(NoteRecorder::kMostPackets, blocks.back());
  std::copy(blocks.begin(), blocks.end(), packets.begin());
  size_t written = 0;
  ASSERT_TRUE(webm::Write(
                  [&](std::span<const uint8_t> file) {
                    written = Blocks(std::vector<uint8_t>(file.begin(), file.end())).size();
                    return Ok();
                  },
                  1, note->preSkip(), kOpusRate, packets)
                  .ok());
  EXPECT_EQ(written, NoteRecorder::kMostPackets);
  EXPECT_EQ(*webm::Length(1, note->preSkip(), kOpusRate, packets), 899993);  // 15 minutes less 312 samples
}

TEST(NoteRecorder, LevelsAreTheFramesRmsAndTheWaveformFollowsThem) {
  auto note = *NoteRecorder::Make();
  note->frame(std::vector<int16_t>(960, 16384), false);  // RMS 0.5
  NoteRecorder::Tick t = note->tick();
  EXPECT_FLOAT_EQ(t.peak, 0.5f);
  EXPECT_EQ(note->tick().peak, 0.0f);  // from 0 again
  note->frame(std::vector<int16_t>(960, 4096), false);  // 0.125
  auto made = *note->finish();
  // Two levels over 64 points: the first half at full height, the second at sqrt(1/4).
  EXPECT_EQ(made.waveform[0], 255);
  EXPECT_EQ(made.waveform[63], 128);
}

// ---- The audio side's notes

TEST(VoiceNotes, TheThreeTextsAndTheFirstRecordingGoesOn) {
  ChainRig rig;
  auto stop = rig.audio->StopVoiceNote();
  ASSERT_FALSE(stop.ok());
  EXPECT_EQ(stop.error().text(), "no voice message is being recorded");
  ASSERT_TRUE(rig.audio->StartVoiceNote().ok());
  Status again = rig.audio->StartVoiceNote();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "a voice message is being recorded already");
  rig.audio->Frame(rig.Voice(0));
  auto made = rig.audio->StopVoiceNote();
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(Blocks(made->data).size(), 1u);

  ASSERT_TRUE(rig.audio->StartVoiceNote().ok());
  auto empty = rig.audio->StopVoiceNote();  // before any frame
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "the voice message is empty");
  rig.audio->CancelVoiceNote();  // nothing to cancel
}

TEST(VoiceNotes, OutsideACallTheNoteOpensTheMicrophoneAndItsEndClosesIt) {
  ChainRig rig;
  ASSERT_TRUE(rig.audio->StartVoiceNote().ok());
  ASSERT_EQ(rig.va->liveStreams(), 1u);
  EXPECT_EQ(rig.va->opened().back().kind, DeviceKind::capture);
  rig.audio->CancelVoiceNote();
  EXPECT_EQ(rig.va->liveStreams(), 0u);

  // The microphone that cannot open: the note is forgotten again.
  rig.va->FailOpen(DeviceKind::capture, "Device busy");
  Status st = rig.audio->StartVoiceNote();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "open microphone: Device busy");
  EXPECT_EQ(rig.audio->StopVoiceNote().error().text(), "no voice message is being recorded");
}

TEST(VoiceNotes, AMicrophoneThatIsRefusedFailsTheStart) {
  struct Refuse final : MicPermission {
    void ask(std::function<void(bool)> answer) override { answer(false); }
  };
  testing::Journal journal;
  testing::RecordingServices services{journal};
  auto va = std::make_shared<testing::VirtualAudio>();
  va->Add(DeviceKind::capture, {"mic", "Microphone", 1});
  VoiceAudioOptions o;
  o.backend = va;
  o.permission = std::make_shared<Refuse>();
  VoiceAudio audio(services, o);
  Status st = audio.StartVoiceNote();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), VoiceAudio::kMicOff);
  EXPECT_EQ(va->liveStreams(), 0u);
  services.Close();
}

TEST(VoiceNotes, CancellingInACallLeavesTheCallsMicrophoneOpen) {
  ChainRig rig;
  rig.Call();
  ASSERT_TRUE(rig.audio->startAudio().ok());
  ASSERT_EQ(rig.va->liveStreams(), 2u);
  ASSERT_TRUE(rig.audio->StartVoiceNote().ok());
  EXPECT_EQ(rig.va->liveStreams(), 2u);  // the call's capture serves the note
  rig.audio->CancelVoiceNote();
  EXPECT_EQ(rig.va->liveStreams(), 2u);
  EXPECT_TRUE(rig.audio->audioRunning());
}

TEST(VoiceNotes, TheMicrophoneOffInACallKeepsTheNotesAndLogsWhenItCannot) {
  ChainRig rig;
  rig.Call();
  ASSERT_TRUE(rig.audio->startAudio().ok());
  ASSERT_TRUE(rig.audio->StartVoiceNote().ok());
  ASSERT_TRUE(rig.audio->SetMic("c1", false).ok());
  EXPECT_EQ(rig.va->liveStreams(), 2u) << "the note reopened the microphone";
  rig.audio->Frame(rig.Voice(0));
  ASSERT_TRUE(rig.audio->SetMic("c1", true).ok());

  rig.va->FailOpen(DeviceKind::capture, "Device busy");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(rig.audio->SetMic("c1", false).ok());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("media: the voice message lost its mic: open microphone: Device busy"), std::string::npos)
      << log;
  EXPECT_EQ(rig.va->liveStreams(), 1u);  // the speakers only

  // The test over outside a call: the note asks again, and says so when it cannot.
  rig.services.SetChannel("");
  {
    std::lock_guard lock(rig.services.mu());
    rig.audio->endCallLocked(false);
  }
  ASSERT_TRUE(rig.audio->StartMicTest().ok() == false);  // capture still fails
  rig.va->FailOpen(DeviceKind::capture, std::nullopt);
  ASSERT_TRUE(rig.audio->StartMicTest().ok());
  rig.va->FailOpen(DeviceKind::capture, "Device gone");
  ::testing::internal::CaptureStderr();
  rig.audio->StopMicTest();
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("media: the voice message lost its mic: open microphone: Device gone"), std::string::npos)
      << log;
  rig.va->FailOpen(DeviceKind::capture, std::nullopt);
  rig.audio->StopMicTest();  // the test no longer runs: nothing to reopen
  EXPECT_EQ(rig.va->liveStreams(), 0u);
  auto made = rig.audio->StopVoiceNote();
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(Blocks(made->data).size(), 1u);
}

TEST(VoiceNotes, TheLevelGoesOutEvery100msWithTheElapsedTimeAndFullOnce) {
  ChainRig rig(12);  // a cap of 240 ms
  ASSERT_TRUE(rig.audio->StartVoiceNote().ok());
  std::vector<Json> got;
  for (int tick = 0; tick < 4; ++tick) {
    for (int i = 0; i < 5; ++i) rig.audio->Frame(rig.Voice(tick * 5 + i));
    ASSERT_TRUE(rig.services.clock.AwaitPending(1));
    rig.journal.Clear();
    rig.services.clock.Advance(VoiceAudio::kNoteEvery);
    ASSERT_TRUE(rig.journal.AwaitCount("emit voicenote:level", 1));
    if (tick >= 2) {
      ASSERT_TRUE(rig.journal.AwaitCount("emit voicenote:full", tick == 2 ? 1 : 0));
    }
    ASSERT_TRUE(rig.services.clock.AwaitPending(1));  // the next tick's timer: this tick is out
    for (const Entry& e : rig.journal.entries()) {
      if (e.what == "emit voicenote:full") {
        EXPECT_EQ(e.value, Json::object());
      }
    }
    got.push_back(rig.journal.Starting("emit voicenote:level").at(0).value);
    EXPECT_EQ(rig.journal.Count("emit voicenote:full"), tick == 2 ? 1u : 0u) << "tick " << tick;
  }
  EXPECT_EQ(got[0]["elapsed_ms"], 100);
  EXPECT_EQ(got[1]["elapsed_ms"], 200);
  EXPECT_EQ(got[2]["elapsed_ms"], 240);
  EXPECT_EQ(got[3]["elapsed_ms"], 240);
  EXPECT_GT(got[0]["level"].get<double>(), 0.05);
  EXPECT_EQ(got[3]["level"], 0);  // the full note heard nothing more
  EXPECT_EQ(std::vector<std::string>({"elapsed_ms", "level"}),
            (std::vector<std::string>{got[0].begin().key(), std::next(got[0].begin()).key()}));

  // The stop ends the reports at once, without a further tick.
  ASSERT_TRUE(rig.audio->StopVoiceNote().ok());
  rig.journal.Clear();
  rig.services.clock.Advance(VoiceAudio::kNoteEvery * 3);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(rig.journal.Count("emit voicenote:level"), 0u);
}

// The capture thread may hold the note for a frame while it is stopped: the stop's file
// is whole, and the frames after it change nothing.
TEST(VoiceNotes, StoppingWhileFramesArriveGivesAWholeFileThatStaysSo) {
  ChainRig rig;
  ASSERT_TRUE(rig.audio->StartVoiceNote().ok());
  std::atomic<bool> stop{false};
  std::atomic<int> fed{0};
  std::thread capture([&] {
    for (int i = 0; !stop; ++i) {
      rig.audio->Frame(rig.Voice(i % 50));
      ++fed;
    }
  });
  while (fed < 5) std::this_thread::sleep_for(milliseconds(1));
  auto note = rig.audio->endNote();
  ASSERT_TRUE(note);
  auto made = note->finish();
  const int after = fed;
  while (fed < after + 5) std::this_thread::sleep_for(milliseconds(1));
  stop = true;
  capture.join();
  ASSERT_TRUE(made.ok());
  const size_t blocks = Blocks(made->data).size();
  EXPECT_GE(blocks, 4u);
  EXPECT_EQ(note->packets(), blocks);
  EXPECT_EQ(note->finish()->data, made->data);
}

TEST(VoiceNotes, TheEnginesCloseEndsTheReports) {
  ChainRig rig;
  ASSERT_TRUE(rig.audio->StartVoiceNote().ok());
  ASSERT_TRUE(rig.services.clock.AwaitPending(1));
  auto task_done = std::async(std::launch::async, [&] {
    rig.services.Close();
    rig.audio->closeDevices();
  });
  task_done.get();
  // The task saw the end and left: its timer is cancelled.
  for (int i = 0; i < 200 && rig.services.clock.pending() > 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(rig.services.clock.pending(), 0u);
}

// Speech into a call with the user muted: the gate sends nothing, the note holds it all.
TEST(VoiceNotes, ANoteRecordedWhileMutedInACallHoldsTheSpeech) {
  auto speech = testing::Speech("A quiet note for the whole team about the early meeting tomorrow.");
  if (speech.size() < 48000) GTEST_SKIP() << "espeak-ng and sox are needed";
  speech.resize(speech.size() / 960 * 960);
  ChainRig rig;
  rig.Call();
  rig.audio->SetMute(true);
  // The note's own delay alone: the denoiser would add its 480 samples, the gain control
  // a level that moves.
  rig.Settings([](VoiceSettings& v) { v.auto_gain = v.noise_suppression = v.echo_cancellation = false; });
  ASSERT_TRUE(rig.audio->StartVoiceNote().ok());
  for (size_t at = 0; at < speech.size(); at += 960) {
    rig.audio->Frame(std::vector<int16_t>(speech.begin() + static_cast<long>(at), speech.begin() + static_cast<long>(at + 960)));
  }
  auto made = rig.audio->StopVoiceNote();
  ASSERT_TRUE(made.ok());
  {
    std::lock_guard lock(rig.services.mu());
    EXPECT_EQ(rig.audio->micLocked()->seq(), 0) << "muted: nothing went to the call";
  }
  auto decoded = Decode(Blocks(made->data));
  ASSERT_EQ(decoded.size(), speech.size());
  // The file's pre-skip is the encoder's look-ahead; what libopus gives back lines up with
  // the input there to within the few samples its SILK resamplers leave (3 at this rate).
  const size_t n = speech.size() - 1000;
  const int lag = 300 + testing::BestLag(speech, std::span<const int16_t>(decoded).subspan(300), n, 24);
  EXPECT_NEAR(lag, 312, 4);
  const double c = testing::Correlation(std::span<const int16_t>(speech).first(n),
                                        std::span<const int16_t>(decoded).subspan(static_cast<size_t>(lag)));
  EXPECT_GE(c, 0.9);
  std::cout << "correlation with the spoken input " << c << " at " << lag << "\n";
  EXPECT_EQ(made->duration_ms, static_cast<int64_t>(speech.size() - 312) * 1000 / 48000);
}

TEST(VoiceNotes, AStudioFrameGoesToTheNoteMixedDownWithoutGain) {
  ChainRig rig;
  ASSERT_TRUE(rig.audio->StartVoiceNote().ok());
  // Left carries a voice, right its opposite half: the mix-down is half the voice.
  std::vector<int16_t> stereo(1920), mono(960);
  std::vector<int16_t> all;
  for (int f = 0; f < 25; ++f) {
    auto v = testing::Voiced(static_cast<size_t>(f) * 960, 960);
    for (size_t i = 0; i < 960; ++i) {
      stereo[2 * i] = v[i];
      stereo[2 * i + 1] = static_cast<int16_t>(-v[i] / 2);
      all.push_back(static_cast<int16_t>((v[i] + -v[i] / 2) / 2));
    }
    rig.audio->Frame(stereo);
  }
  auto made = rig.audio->StopVoiceNote();
  ASSERT_TRUE(made.ok());
  auto decoded = Decode(Blocks(made->data));
  ASSERT_EQ(decoded.size(), all.size());
  EXPECT_GE(testing::Correlation(all, std::span<const int16_t>(decoded).subspan(312)), 0.9);
  // No gain: the level stays the mix-down's (about a quarter of the voice's peak).
  double peak = 0;
  for (size_t i = 312; i < decoded.size(); ++i) peak = std::max(peak, std::abs(double(decoded[i])));
  EXPECT_LT(peak, 9000 * 0.4);
}

}  // namespace
}  // namespace orvy::media
