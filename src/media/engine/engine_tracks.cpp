// The receive side: each remote track of the current connection sorted by its stream id,
// voices and share sound opened, decoded and mixed as they arrive, video handed to the views,
// and the RTCP about our own senders read. Every task here ends by itself when its track or
// sender ends, which the connection's close brings about.
#include <algorithm>
#include <future>

#include "media/engine/engine.h"
#include "media/audio/level.h"
#include "media/engine/rtcp_readers.h"
#include "media/audio/track_receive.h"
#include "rtc/blocking_queue.h"

namespace orvy::media {

void Engine::onRemoteTrack(std::shared_ptr<rtc::TrackRemote> track) {
  if (track->kind() == rtc::MediaKind::audio) {
    onRemoteAudio(std::move(track));
  } else {
    onRemoteVideo(std::move(track));
  }
}

void Engine::onRemoteAudio(std::shared_ptr<rtc::TrackRemote> track) {
  const std::string id = track->stream_id();
  const AudioKey key = AudioKeyOf(id);
  std::shared_ptr<MixerSource> source = audio_->addSource(id);
  const uint32_t ssrc = track->ssrc();
  if (!key.share_sound) {
    std::lock_guard lock(mu_);
    fields_.mic_ssrcs.push_back(ssrc);
  }
  // The source and the SSRC go as they came, so that a newer track of the same id keeps its
  // source.
  auto unregister = [this, id, source, ssrc, voice = !key.share_sound] {
    if (voice) {
      std::lock_guard lock(mu_);
      auto& s = fields_.mic_ssrcs;
      if (auto it = std::find(s.begin(), s.end(), ssrc); it != s.end()) s.erase(it);
    }
    audio_->removeSourceIf(id, source);
  };
  Result<std::unique_ptr<TrackDecoder>> dec =
      TrackDecoder::New(key.share_sound, [this](int channels) { return audio_->newOpusDecoder(channels); });
  if (!dec.ok()) {
    unregister();
    emitError(dec.error());
    return;
  }
  auto receive = std::make_shared<AudioReceive>(
      std::move(*dec),
      [this, id, key](const DecodedFrame& f, bool decoded) { deliverAudio(id, key, f, decoded); },
      key.share_sound ? nullptr : &voice_counts_);
  // Opened, decoded and mixed on the connection's thread as each packet arrives: a reading
  // task of its own woke for every packet (50 a second a voice) to do the same, a moment
  // later. Nothing here waits but for leaf locks. The track's end unregisters it.
  track->Receive(
      [this, receive, user = key.user](const rtc::RtpPacket& p) {
        if (p.payload.empty()) return;
        Result<OpenedFrame> opened = crypt_.OpenFrom(p.payload);
        if (!opened.ok()) return;
        if (!opened->leader.empty() && opened->leader != user) return;
        receive->Packet(p.header.sequence_number, opened->frame);
      },
      unregister);
}

void Engine::deliverAudio(const std::string& id, const AudioKey& key, const DecodedFrame& frame, bool decoded) {
  if (options_.decode_tap) options_.decode_tap(id, frame.samples);
  if (key.share_sound) {
    std::lock_guard lock(mu_);
    if (!share_->hearsLocked(key.user)) return;
  } else if (decoded) {
    audio_->noteLevel(key.user, levelDB(frame.samples));
  }
  audio_->pushFrame(id, frame.samples, frame.channels);
}

void Engine::onRemoteVideo(std::shared_ptr<rtc::TrackRemote> track) {
  const std::string key = VideoKeyOf(track->stream_id());
  bool watched = false;
  {
    std::lock_guard lock(mu_);
    fields_.video_tracks[key] = track;
    watched = !key.empty() && share_->watchedLocked(key);
  }
  if (watched) {
    share_->attachViewer(key, track);
  } else if (IsCameraKey(key)) {
    share_->syncCameras();
  }
  go([this, key, track = std::move(track)] { readVideo(key, track); });
}

void Engine::readVideo(const std::string& key, const std::shared_ptr<rtc::TrackRemote>& track) {
  // The reader never waits on a view: bursts queue, and beyond the queue packets drop.
  auto queue = std::make_shared<rtc::BlockingQueue<rtc::RtpPacket>>(kVideoQueue);
  auto fed = std::make_shared<std::promise<void>>();
  std::future<void> done = fed->get_future();
  go([this, queue, track, fed] {
    rtc::RtpPacket p;
    while (queue->Pop(p) == rtc::BlockingQueue<rtc::RtpPacket>::Outcome::item) share_->pushVideo(track, p);
    fed->set_value();
  });
  for (;;) {
    Result<rtc::RtpPacket> p = track->ReadRtp();
    if (!p.ok()) break;
    queue->Push(std::move(*p));
  }
  queue->Close();
  done.wait();
  bool ended_watched = false;
  {
    std::lock_guard lock(mu_);
    auto it = fields_.video_tracks.find(key);
    if (it != fields_.video_tracks.end() && it->second == track) {
      fields_.video_tracks.erase(it);
      ended_watched = !key.empty() && share_->watchedLocked(key);
    }
  }
  if (ended_watched) emit("share:ended", Json{{"user_id", key}});
  share_->syncCameras();
}

void Engine::readSenderRTCP(std::shared_ptr<rtc::RtpSender> sender, RtcpHandler handler) {
  go([sender = std::move(sender), handler = std::move(handler)] {
    ReadRtcpLoop([&sender] { return sender->ReadRtcp(); }, handler);
  });
}

void Engine::takeSenderRTCP(const std::shared_ptr<rtc::RtpSender>& sender, RtcpHandler handler) {
  sender->Receive(
      [handler = std::move(handler)](const std::vector<rtc::RtcpPacket>& batch) {
        for (const rtc::RtcpPacket& p : batch) handler(p);
      },
      nullptr);
}

}  // namespace orvy::media
