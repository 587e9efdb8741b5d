// The share's picture path, on the share queue: a grab becomes the last picture, goes to
// the top layer fresh and to the lower layers when their frame rate is due; the repeat
// tick gives the last picture again to layers that have had nothing for a while.
#include <cstdio>

#include "media/share/share_capture.h"
#include "media/share/share_pictures.h"

namespace orvy::media {

namespace {

using Seconds = std::chrono::duration<double>;

// A lower layer takes a fresh picture once 85 % of its frame interval has passed, so a
// capture a little early is not skipped for the next one.
bool FreshDue(Duration since_fresh, int32_t fps) {
  return Seconds(since_fresh).count() >= 0.85 / std::max(fps, 1);
}

}  // namespace

std::unique_ptr<LayerEncoder> ShareCapture::MakeEncoder(int layer, ShareSize size, int32_t fps, int32_t bitrate,
                                                        std::string* error) {
  auto made = options_.encoders(layer, {EncoderUse::share, size.width, size.height, std::max(fps, 1), bitrate},
                                [sink = sink_, layer](EncodedUnit unit) {
                                  if (sink.frame) sink.frame(layer, unit.bytes, unit.key, unit.fresh);
                                });
  if (!made.ok()) {
    if (error) *error = made.error().text();
    return nullptr;
  }
  return std::move(*made);
}

void ShareCapture::TearDown(Slot& slot) {
  if (slot.session) slot.session->Close();
  slot.session.reset();
  slot.last_scaled.reset();
  slot.width = slot.height = 0;
}

void ShareCapture::OnPicture(const platform::ScreenPicture& grabbed) {
  if (!source_ || !grabbed.pixels) return;
  auto converted = ToI420(grabbed.pixels.get(), grabbed.width, grabbed.height, grabbed.stride);
  if (!converted.ok()) return;
  VideoPicture full = std::move(*converted);
  full.at = grabbed.at;
  ShareSize fit = FitPicture(full.width, full.height, box_, max_height_, top_fps_);
  // A window the user dragged smaller than the encoder goes (or to a size it refuses) is
  // skipped: the last picture goes on repeating until the window grows back.
  if (!TopTakes(fit)) return;
  last_capture_ = full;
  if (fit.width == full.width && fit.height == full.height) {
    last_picture_ = std::move(full);
  } else {
    auto scaled = ScaleI420(full, fit);
    if (!scaled.ok()) return;
    last_picture_ = std::move(*scaled);
  }
  ++capture_count_;
  const VideoPicture& picture = *last_picture_;
  TimePoint t = grabbed.at;
  EncodeOn(0, picture, t, true, t);
  for (int layer = 1; layer < kLayers; ++layer) {
    Slot& slot = slots_[layer];
    if (slot.wanted_height < 1) continue;
    // Skipped pictures are caught up by the repeat tick.
    if (slot.key_request.load() || FreshDue(t - slot.last_fresh, slot.wanted_fps)) EncodeOn(layer, picture, t, true, t);
  }
}

void ShareCapture::SetPictureBox(ShareSize box) {
  box_ = box;
  if (!last_capture_) return;
  // A still screen sends no new grab: the last one is fitted again, as a new picture, so
  // the layers move to the new size now and not at the next change on the screen.
  ShareSize fit = FitPicture(last_capture_->width, last_capture_->height, box_, max_height_, top_fps_);
  if (last_picture_ && fit.width == last_picture_->width && fit.height == last_picture_->height) return;
  if (!TopTakes(fit)) return;
  if (fit.width == last_capture_->width && fit.height == last_capture_->height) {
    last_picture_ = last_capture_;
  } else {
    auto scaled = ScaleI420(*last_capture_, fit);
    if (!scaled.ok()) return;
    last_picture_ = std::move(*scaled);
  }
  ++capture_count_;
}

bool ShareCapture::TopTakes(ShareSize size) {
  const Slot& slot = slots_[0];
  if (size.width < kSmallest || size.height < kSmallest) return false;
  if (slot.session && size.width == slot.width && size.height == slot.height) return true;
  return BuildTop(size);
}

bool ShareCapture::BuildTop(ShareSize size) {
  Slot& slot = slots_[0];
  if (refused_ == size) return false;
  std::unique_ptr<LayerEncoder> made = MakeEncoder(0, size, top_fps_, slot.bitrate, nullptr);
  if (!made) {
    // The share goes on with the pictures it had: a size the user can drag a window to
    // never ends it. Said once per size.
    refused_ = size;
    std::fprintf(stderr, "share: the top layer at %dx%d: %s; the last picture stays\n", size.width, size.height,
                 "the video encoder refused it");
    return false;
  }
  refused_ = {};
  if (slot.session) slot.session->Close();
  slot.session = std::move(made);
  slot.width = size.width;
  slot.height = size.height;
  slot.low_latency = slot.session->low_latency();
  low_latency_.store(slot.low_latency);
  return true;
}

bool ShareCapture::BuildLower(int layer, ShareSize size) {
  Slot& slot = slots_[layer];
  TearDown(slot);
  std::string why;
  slot.session = MakeEncoder(layer, size, slot.wanted_fps, slot.bitrate, &why);
  if (!slot.session) {
    TearDown(slot);
    slot.failed = true;
    std::fprintf(stderr, "share: layer %d at %dx%d: %s; it sends nothing\n", layer, size.width, size.height,
                 "the video encoder refused it");
    return false;
  }
  slot.width = size.width;
  slot.height = size.height;
  slot.low_latency = slot.session->low_latency();
  slot.last_timestamp.reset();
  return true;
}

void ShareCapture::EncodeOn(int layer, const VideoPicture& picture, TimePoint pts, bool fresh, TimePoint t) {
  Slot& slot = slots_[layer];
  if (fresh) {
    slot.last_fresh = t;
    slot.last_fresh_capture = capture_count_;
  }
  VideoPicture in;
  if (layer == 0) {
    if (!TopTakes({picture.width, picture.height})) return;
    in = picture;
  } else {
    if (slot.wanted_height < 1 || slot.failed || picture.height < 16) return;
    ShareSize size = LowerLayerSize(picture.width, picture.height, slot.wanted_height);
    if (size.width < 16) return;
    if ((!slot.session || size.width != slot.width || size.height != slot.height) && !BuildLower(layer, size)) return;
    if (slot.last_scaled && slot.last_scaled_capture == capture_count_) {
      in = *slot.last_scaled;
    } else {
      // Layer 2 scales from layer 1's smaller picture of the same grab when it can.
      const VideoPicture* from = &picture;
      const Slot& above = slots_[1];
      if (layer == 2 && above.last_scaled && above.last_scaled_capture == capture_count_ &&
          above.last_scaled->height >= size.height) {
        from = &*above.last_scaled;
      }
      auto scaled = ScaleI420(*from, size);
      if (!scaled.ok()) return;
      slot.last_scaled = std::move(*scaled);
      slot.last_scaled_capture = capture_count_;
      in = *slot.last_scaled;
    }
  }
  if (slot.last_timestamp && pts <= *slot.last_timestamp) pts = *slot.last_timestamp + std::chrono::microseconds(1);
  slot.last_timestamp = pts;
  bool key = slot.key_request.exchange(false);
  in.at = pts;
  in.fresh = fresh;
  (void)slot.session->Encode(std::move(in), key);  // only a picture of another size is refused
  slot.last_encode = options_.clock();
}

void ShareCapture::RepeatTick() {
  if (!last_picture_) return;
  const TimePoint now = options_.clock();
  const Duration tick(repeat_interval_.load());
  for (int layer = 0; layer < kLayers; ++layer) {
    Slot& slot = slots_[layer];
    if (layer > 0 && slot.wanted_height < 1) continue;
    const int32_t fps = layer == 0 ? top_fps_ : slot.wanted_fps;
    if (slot.last_fresh_capture == capture_count_) {
      if (slot.key_request.load()) {
        slot.last_fresh = now;
        EncodeOn(layer, *last_picture_, now, false, now);
        continue;
      }
      Duration every = now - slot.last_fresh < std::chrono::seconds(1)
                           ? std::chrono::duration_cast<Duration>(Seconds(1.0 / std::clamp(fps, 1, 30)))
                           : Duration(std::chrono::seconds(1));
      // The timer may fire up to its leeway (a tenth of the tick) early; without that
      // allowance a still screen would wait a whole tick more and halve its rate. A wider
      // one would repeat pictures on a moving screen whose next capture is on its way.
      if (now - slot.last_encode + tick / 10 >= every) EncodeOn(layer, *last_picture_, now, false, now);
    } else if (slot.key_request.load() || FreshDue(now - slot.last_fresh, fps)) {
      EncodeOn(layer, *last_picture_, now, true, now);
    }
  }
}

}  // namespace orvy::media
