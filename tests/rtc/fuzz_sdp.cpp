// Offers from the network: parse, write and parse again to the same description, and
// answer whatever parses; the answer must parse too.
#include <cstdlib>
#include <string_view>

#include "rtc/sdp_answer.h"

using namespace orvy::rtc;

static const MediaRegistry& Registry() {
  // Built on the first call and kept for the life of the process, so inputs do not pay for it
  // again.
  static MediaRegistry* r = [] {
    auto* reg = new MediaRegistry;
    (void)reg->RegisterDefaultCodecs();
    (void)reg->RegisterParityCodec();
    for (MediaKind k : {MediaKind::audio, MediaKind::video}) {
      (void)reg->RegisterHeaderExtension(k, kTransportCcUri);
      reg->RegisterFeedback(k, {"transport-cc", ""});
    }
    (void)reg->RegisterHeaderExtension(MediaKind::video, kMidUri);
    return reg;
  }();
  return *r;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto offer = SessionDescription::Parse(text);
  if (!offer) return 0;
  std::string written = offer->ToString();
  auto again = SessionDescription::Parse(written);
  // The two written texts are compared, not the input with its writing, so an offer may be
  // formatted differently from what the writer produces.
  if (!again || again->ToString() != written) std::abort();

  LocalTransport local;
  local.ice_ufrag = "abcd";
  local.ice_pwd = "abcdefghijklmnopqrstuv";
  local.fingerprint = *Fingerprint::Parse("sha-256 AA:BB");
  std::vector<std::optional<LocalTrack>> tracks;
  // BuildAnswer gets one entry per offered section, in order; a section of unknown kind gets an
  // empty one so that the indexes still match.
  for (const auto& m : offer->media) {
    auto kind = m.media_kind();
    tracks.push_back(kind ? std::optional<LocalTrack>(LocalTrack{*kind, "s", "t", 7}) : std::nullopt);
  }
  auto answer = BuildAnswer(*offer, Registry(), local, tracks, 1, 1);
  if (!answer) return 0;
  // An answer must have as many sections as its offer, the refused ones included.
  if (answer->media.size() != offer->media.size()) std::abort();
  if (!SessionDescription::Parse(answer->sdp.ToString())) std::abort();
  return 0;
}
