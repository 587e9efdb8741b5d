// Hand-built SPS units for the tests: every field the parser walks, with a hook that
// writes the VUI (nothing: no VUI).
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "internal/h264/bits.h"

namespace orvy::h264::testing {

using Bytes = std::vector<uint8_t>;

struct SpsSpec {
  int profile = 100, constraints = 0, level = 40;
  int chroma_format = 1;  // written only for the high profiles
  bool separate_planes = false;
  bool scaling = false;   // every list present, all deltas 1
  int log2_max_frame_num_minus4 = 0;
  int poc_type = 0;
  int log2_max_poc_lsb_minus4 = 2;
  int poc_cycle = 0;      // poc type 1
  int refs = 3;
  int width_mbs = 120, height_units = 68;  // 1920 × 1088 before cropping
  bool frame_mbs_only = true;
  bool direct_8x8 = true;
  std::array<int, 4> crop{0, 0, 0, 4};  // left, right, top, bottom
  std::function<void(BitWriter&)> vui = {};  // empty: no VUI
};

inline bool HighProfile(int p) {
  for (int q : {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135}) {
    if (p == q) return true;
  }
  return false;
}

// The SPS NAL unit (header 0x67, escaped). `end_after` cuts the RBSP after that many bits.
inline Bytes BuildSps(const SpsSpec& s) {
  BitWriter w;
  w.Bits(s.profile, 8);
  w.Bits(s.constraints, 8);
  w.Bits(s.level, 8);
  w.Ue(0);
  if (HighProfile(s.profile)) {
    w.Ue(s.chroma_format);
    if (s.chroma_format == 3) w.Bits(s.separate_planes, 1);
    w.Ue(0);
    w.Ue(0);
    w.Bits(0, 1);
    w.Bits(s.scaling, 1);
    if (s.scaling) {
      for (int i = 0; i < (s.chroma_format == 3 ? 12 : 8); ++i) {
        w.Bits(1, 1);
        for (int j = 0; j < (i < 6 ? 16 : 64); ++j) w.Se(1);
      }
    }
  }
  w.Ue(s.log2_max_frame_num_minus4);
  w.Ue(s.poc_type);
  if (s.poc_type == 0) {
    w.Ue(s.log2_max_poc_lsb_minus4);
  } else if (s.poc_type == 1) {
    w.Bits(0, 1);
    w.Se(-1);
    w.Se(2);
    w.Ue(s.poc_cycle);
    for (int i = 0; i < s.poc_cycle; ++i) w.Se(i % 3 - 1);
  }
  w.Ue(s.refs);
  w.Bits(0, 1);
  w.Ue(s.width_mbs - 1);
  w.Ue(s.height_units - 1);
  w.Bits(s.frame_mbs_only, 1);
  if (!s.frame_mbs_only) w.Bits(0, 1);
  w.Bits(s.direct_8x8, 1);
  bool crop = s.crop != std::array<int, 4>{0, 0, 0, 0};
  w.Bits(crop, 1);
  if (crop) {
    for (int c : s.crop) w.Ue(c);
  }
  w.Bits(s.vui ? 1 : 0, 1);
  if (s.vui) s.vui(w);
  Bytes body = w.Finish();
  Bytes out{0x67};
  AppendEscaped(body, out);
  return out;
}

// A VUI with only the given parts; the rest absent.
struct VuiSpec {
  bool signal = false;
  int video_format = 5;
  bool full_range = false;
  bool colour = false;
  int primaries = 1, transfer = 1, matrix = 1;
  bool sar_zero = false;   // aspect_ratio_idc 255 with 0:0 (a run of zero bytes)
  int hrd_cpb_cnt = -1;    // ≥ 0: a NAL HRD with that many schedules
  bool restriction = false;
  int reorder = 0, buffering = 0;
};

inline std::function<void(BitWriter&)> WriteVui(VuiSpec v) {
  return [v](BitWriter& w) {
    w.Bits(v.sar_zero, 1);
    if (v.sar_zero) {
      w.Bits(255, 8);
      w.Bits(0, 32);
    }
    w.Bits(0, 1);  // overscan
    w.Bits(v.signal, 1);
    if (v.signal) {
      w.Bits(v.video_format, 3);
      w.Bits(v.full_range, 1);
      w.Bits(v.colour, 1);
      if (v.colour) {
        w.Bits(v.primaries, 8);
        w.Bits(v.transfer, 8);
        w.Bits(v.matrix, 8);
      }
    }
    w.Bits(0, 1);  // chroma location
    w.Bits(0, 1);  // timing
    w.Bits(v.hrd_cpb_cnt >= 0, 1);
    if (v.hrd_cpb_cnt >= 0) {
      w.Ue(v.hrd_cpb_cnt - 1);
      w.Bits(4, 4);
      w.Bits(6, 4);
      for (int i = 0; i < v.hrd_cpb_cnt; ++i) {
        w.Ue(1000 + i);
        w.Ue(2000 + i);
        w.Bits(i & 1, 1);
      }
      w.Bits(0xABCDE, 20);
    }
    w.Bits(0, 1);  // VCL HRD
    if (v.hrd_cpb_cnt >= 0) w.Bits(1, 1);  // low delay
    w.Bits(0, 1);  // pic_struct
    w.Bits(v.restriction, 1);
    if (v.restriction) {
      w.Bits(1, 1);
      w.Ue(2);
      w.Ue(1);
      w.Ue(16);
      w.Ue(16);
      w.Ue(v.reorder);
      w.Ue(v.buffering);
    }
  };
}

}  // namespace orvy::h264::testing
