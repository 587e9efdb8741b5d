// A screen the test paints by hand and encoders that write down what they are given, for
// the screen share's tests.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "media/video/layer_encoder.h"
#include "platform/capture/screen_source.h"

namespace orvy::media::testing {

// The one screen behind every source the opener makes. Show() runs the picture callback on
// the test's thread, as a source's grab thread would.
class FakeScreen {
 public:
  FakeScreen(int32_t w, int32_t h) : width(w), height(h) {}

  int32_t width, height;
  std::string open_error;   // the opener fails with it when set
  std::string start_error;  // Start fails with it when set

  void Show(int32_t w, int32_t h, TimePoint at, uint8_t shade = 0x80) {
    // The deleter matches new[]; the picture shares the pixels, so a receiver may keep them after
    // Show returns.
    auto px = std::shared_ptr<uint8_t>(new uint8_t[size_t(w) * h * 4], std::default_delete<uint8_t[]>());
    std::memset(px.get(), shade, size_t(w) * h * 4);  // a loop would crawl under the thread sanitiser
    // Drawn over the first fill, so the order counts: the top third gets the inverse, 0x7F for the
    // default 0x80. With h below 3 no row is touched.
    std::memset(px.get(), 0xFF - shade, size_t(w) * 4 * (h / 3));
    platform::ScreenPicture p{w, h, w * 4, px, at};
    std::function<void(platform::ScreenPicture)> fn;
    {
      // The callback is copied under the lock and run without it, so it may call into the screen
      // or its source, which take the same mutex. Before Start and after Stop the copy is empty
      // and the picture is dropped.
      std::lock_guard lock(mu_);
      if (running_) fn = callbacks_.picture;
    }
    if (fn) fn(std::move(p));
  }
  void Show(TimePoint at, uint8_t shade = 0x80) { Show(width, height, at, shade); }
  // Only tells the listener: the source counts as running until its Stop, so stops() does not
  // change here.
  void End(std::string text, bool window_gone) {
    std::function<void(std::string, bool)> fn;
    {
      std::lock_guard lock(mu_);
      if (running_) fn = callbacks_.ended;
    }
    if (fn) fn(std::move(text), window_gone);
  }
  int fps() {
    std::lock_guard lock(mu_);
    return fps_;
  }
  int stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }

  // The opener and its sources keep a pointer to this screen, which must outlive them.
  platform::ScreenSourceOpener Opener() {
    return [this](uint32_t id, bool is_window, const CancelPtr&) -> Result<std::unique_ptr<platform::ScreenSource>> {
      if (!open_error.empty()) return Error(open_error);
      opened = {id, is_window};
      return std::unique_ptr<platform::ScreenSource>(new Source(this));
    };
  }
  std::pair<uint32_t, bool> opened{};

 private:
  class Source : public platform::ScreenSource {
   public:
    explicit Source(FakeScreen* screen) : s_(screen) {}
    ~Source() override { Stop(); }
    int32_t width() const override { return s_->width; }
    int32_t height() const override { return s_->height; }
    Status Start(int fps, Callbacks callbacks) override {
      // A failed first Start leaves started_ false, so the Stop that follows is not counted.
      if (!s_->start_error.empty()) return Error(s_->start_error);
      std::lock_guard lock(s_->mu_);
      s_->callbacks_ = std::move(callbacks);
      s_->fps_ = fps;
      s_->running_ = true;
      started_ = true;
      return Ok();
    }
    void SetFps(int fps) override {
      std::lock_guard lock(s_->mu_);
      s_->fps_ = fps;
    }
    void Stop() override {
      std::lock_guard lock(s_->mu_);
      // started_ belongs to one source and running_ to the screen: without this check, destroying
      // a source that was never started would silence another that is running, and a second Stop
      // would be counted again.
      if (!started_) return;
      started_ = false;
      s_->running_ = false;
      s_->callbacks_ = {};
      ++s_->stops_;
    }

   private:
    FakeScreen* s_;
    bool started_ = false;
  };

  std::mutex mu_;
  platform::ScreenSource::Callbacks callbacks_;
  bool running_ = false;
  int fps_ = 0;
  int stops_ = 0;
};

// What one encoder was given.
struct Encoded {
  int layer;
  int width, height;
  bool fresh, key;
  TimePoint at;
};

// Encoders that log every picture. With `hold_one` each unit comes out one picture late and
// the last from Close, as x264 does; `refuse` says no to the sizes it names.
class FakeEncoders {
 public:
  // Asked before the lock is taken, so it may read log() or made(); a refused encoder does not
  // appear in made().
  std::function<bool(int layer, int width, int height)> refuse;
  bool hold_one = false;

  LayerEncoderFactory Factory() {
    return [this](int layer, const EncoderSettings& s,
                  std::function<void(EncodedUnit)> output) -> Result<std::unique_ptr<LayerEncoder>> {
      if (refuse && refuse(layer, s.width, s.height)) return Error("encoder: refused");
      std::lock_guard lock(mu_);
      made_.push_back({layer, s.width, s.height});
      return std::unique_ptr<LayerEncoder>(new Fake(this, layer, s, std::move(output)));
    };
  }

  std::vector<Encoded> log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::vector<Encoded> of(int layer) {
    std::vector<Encoded> out;
    // log() takes the lock and returns a copy; locking here as well would deadlock.
    for (const Encoded& e : log()) {
      if (e.layer == layer) out.push_back(e);
    }
    return out;
  }
  struct Made {
    int layer, width, height;
  };
  std::vector<Made> made() {
    std::lock_guard lock(mu_);
    return made_;
  }
  std::map<int, int64_t> bitrates() {
    std::lock_guard lock(mu_);
    return bitrates_;
  }

 private:
  class Fake : public LayerEncoder {
   public:
    Fake(FakeEncoders* all, int layer, const EncoderSettings& s, std::function<void(EncodedUnit)> out)
        : all_(all), layer_(layer), s_(s), out_(std::move(out)) {}
    Status Encode(VideoPicture p, bool key) override {
      if (p.width != s_.width || p.height != s_.height) return Error("encoder: wrong size");
      {
        // The lock ends before the unit goes out, so the output callback may read the log.
        std::lock_guard lock(all_->mu_);
        all_->log_.push_back({layer_, p.width, p.height, p.fresh, key, p.at});
      }
      // A start code, a NAL header for an IDR or a plain slice, and a per-encoder counter that
      // wraps after 255.
      EncodedUnit unit{{0, 0, 0, 1, uint8_t(key ? 0x65 : 0x41), uint8_t(count_++)}, key, p.fresh, p.at};
      if (!all_->hold_one) {
        out_(std::move(unit));
        return Ok();
      }
      // For pictures 1, 2 and 3 the first call puts out nothing, the second unit 1, the third unit
      // 2, and Close unit 3.
      if (held_) out_(std::move(*held_));
      held_ = std::move(unit);
      return Ok();
    }
    Status SetBitrate(int64_t bps) override {
      std::lock_guard lock(all_->mu_);
      all_->bitrates_[layer_] = bps;
      return Ok();
    }
    bool low_latency() const override { return true; }
    void Close() override {
      if (held_) out_(std::move(*held_));
      // A moved-from optional still holds a value, so without the reset a second Close would send
      // an emptied unit.
      held_.reset();
    }

   private:
    FakeEncoders* all_;
    int layer_;
    EncoderSettings s_;
    std::function<void(EncodedUnit)> out_;
    std::optional<EncodedUnit> held_;
    int count_ = 0;
  };

  std::mutex mu_;
  std::vector<Encoded> log_;
  std::vector<Made> made_;
  std::map<int, int64_t> bitrates_;
};

}  // namespace orvy::media::testing
