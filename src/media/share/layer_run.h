// The lower layers of one capture run of a screen share (layers 1 and 2 under the top):
// their plan for the top picture, which of them run (wanted by the service, within the
// slots, not on hold, not failing), each one's bitrate from the budget the quality loop
// hands over, and the layer specs told to the service.
//
// plan, needs, control, topUp, told and stopAll run on the quality loop's task only and
// touch the plan without a lock. onREMB and capAt take mu_ (the estimate comes from the
// RTCP reader); lowest is an atomic the engine reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/base/engine_telemetry.h"
#include "media/base/engine_values.h"
#include "media/share/share_rate.h"
#include "media/share/share_run.h"

namespace orvy::media {

// True when no list came, else i is inside the list and its entry is true.
bool wantedAt(const std::optional<std::vector<bool>>& wanted, int i);

class LowerLayers {
 public:
  static constexpr int64_t kLowestBps = 250'000;

  struct Lower {
    LayerSpec spec;
    int width = 0;
    bool running = false;
    int64_t bitrate = 0;
    TimePoint started{};
    TimePoint failed_until{};
    Duration fail_wait{};
    int64_t need = 0, room = 0, give = 0;
    bool held = false;
    TimePoint held_at{}, back_at{};
    TimePoint down_since{}, drop_since{}, up_since{};
    Duration up_wait{};
  };

  // most: 1 to 3 layers in all. log gets the layers' lines.
  LowerLayers(int most, std::function<void(const std::string&)> log);

  void plan(int width, int height, int fps);
  bool planned() const { return planned_; }
  void unplan() { planned_ = false; }
  int most() const { return most_; }
  // Gives the running layers their share of budget; answers the sum given.
  int64_t needs(const ShareSenders& senders, int64_t budget, TimePoint now, int top_fps);
  struct Control {
    bool changed = false;
    int lowest = 0;
  };
  Control control(CaptureRun& capture, const ShareSenders& senders, const LayerFrames& frames,
                  const std::optional<std::vector<bool>>& wanted, int slots, bool increasing, TimePoint now);
  void topUp(CaptureRun& capture, int64_t spare, TimePoint now);
  std::vector<LayerSpec> told(int top_height, int top_fps, int slots, TimePoint now) const;
  void stopAll(CaptureRun& capture, const ShareSenders& senders);
  void onREMB(int64_t bps, TimePoint at);
  int64_t capAt(TimePoint now);
  // The first lower layer's height; 0 without one.
  int tallest() const { return low_.empty() ? 0 : low_.front().spec.height; }
  // The top's floor: the first lower layer's height while that layer can go out and the
  // last one that can (which never holds) runs and has made a frame since it started, else
  // 0. A top on hold above a layer that is held, failing, silent or not allowed would leave
  // nothing going out.
  int floor(const std::optional<std::vector<bool>>& wanted, int slots, const LayerFrames& frames) const;
  int lowest() const { return lowest_.load(); }
  const std::vector<Lower>& low() const { return low_; }
  // For the "share.layers" line.
  LayerRun snapshot() const;

 private:
  // Answers "on hold" or "back" when the layer changed.
  const char* holdStep(Lower& l, bool increasing, TimePoint now);
  // The position in low_ of the last layer that can go out (allowed and wanted); -1: none.
  int lastOut(const std::optional<std::vector<bool>>& wanted, int slots) const;
  void logChange(size_t k, const char* change) const;
  void stop(CaptureRun& capture, const ShareSenders& senders, size_t index);

  const int most_;
  const std::function<void(const std::string&)> log_;
  bool planned_ = false;
  std::vector<Lower> low_;
  std::atomic<int> lowest_{0};

  std::mutex mu_;
  ViewerEstimate viewer_;
};

// A duration as the logs print it: "15s", "5m0s", "250ms", "1.5s".
std::string DurationText(Duration d);

}  // namespace orvy::media
