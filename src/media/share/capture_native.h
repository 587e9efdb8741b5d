// The native capture layer as the capture bridge sees it: listing, permission, the window
// probe, the one screen share and the one camera. Status numbers and texts are the native
// layer's own (0 started, -1 not found, -2 no encoder, ...); the bridge turns them into
// errors. The X11 layer implements it for real, tests with a fake.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/cancel.h"

namespace orvy::media {

// One listed display or window. Texts are already cut to their fields (255, 127 and
// 1023 bytes) at character boundaries.
struct NativeSource {
  uint32_t id = 0;         // display id or window id
  bool is_window = false;
  int32_t width = 0;
  int32_t height = 0;
  std::string title;
  std::string app;         // the owning application's name; empty for displays
  std::string path;        // the owning program's file; empty for displays
  std::string thumb;       // JPEG bytes, or empty
};

class NativeCapture {
 public:
  virtual ~NativeCapture() = default;

  // 1 when recording the screen is allowed (asking the system when not), else 0.
  virtual int orvyScreenPermission() = 0;
  // The number of sources, or -1 with the native text in *error.
  virtual int orvyListSources(std::vector<NativeSource>* out, std::string* error) = 0;
  // 1 listed (and *owner_pid set when given and known), 0 not listed, -1 query failed.
  virtual int orvyWindowExists(uint32_t id, int32_t* owner_pid) = 0;

  // 0 started; -1 source gone or query failed, -2 no encoder, -3/-4 the stream failed,
  // kStartCanceled the user or `cancel` (may be null) ended a wait for the user (the
  // desktop's picker: the start returns at once when `cancel` fires); the text in *error.
  // *audio_ok tells whether the source's sound is captured too.
  virtual int orvyStartShare(uint32_t id, bool is_window, int32_t max_height, int32_t fps,
                             int32_t bits_per_second, bool audio, bool* audio_ok,
                             std::string* error, const CancelPtr& cancel) = 0;
  static constexpr int kStartCanceled = -5;
  // Stops the capture (waiting up to 3 s) and releases every encoder; units the encoders
  // flush meanwhile still arrive.
  virtual void orvyStopShare() = 0;
  virtual void orvyShareSetBitrate(int32_t layer, int32_t bits_per_second) = 0;
  virtual void orvyShareSetQuality(int32_t max_height, int32_t fps) = 0;
  virtual void orvyShareSetLayer(int32_t layer, int32_t height, int32_t fps,
                                 int32_t bits_per_second) = 0;
  virtual void orvyShareForceKeyframe(int32_t layer) = 0;
  virtual int orvyShareLayers() = 0;
  virtual int orvyShareLowLatency() = 0;
  // 1 with a JPEG of the last captured picture at most max_width wide, else 0.
  virtual int orvySharePicture(int32_t max_width, std::string* jpeg) = 0;

  // 1 allowed, 0 not; may wait for the user.
  virtual int orvyRequestCamAccess() = 0;
  // 1 when there is a camera to start, else 0.
  virtual int orvyCameraPresent() = 0;
  // 0 started; -1 no camera / cannot open, -2 no encoder, -3 busy, -4 unreadable.
  virtual int orvyCameraStart(int32_t width, int32_t height, int32_t fps, std::string* error) = 0;
  virtual void orvyCameraStop() = 0;
  virtual void orvyCameraForceKeyframe() = 0;
};

}  // namespace orvy::media
