/*
 * Walks an SPS to learn its picture size and decoder limits and, on request, writes a copy whose
 * VUI rules out frame reordering and can carry a colour description. Fields ahead of the VUI pass
 * through a BitCopier, which echoes them to the writer as they are read. The VUI is instead read
 * whole into VuiFields, edited and written anew. The facts are taken before the edit, so they
 * describe the SPS as it came.
 */
#include "internal/h264/sps.h"

#include <algorithm>
#include <limits>

#include "internal/h264/bits.h"

namespace orvy::h264 {
namespace {

constexpr uint8_t kSpsNalType = 7;

// Every VUI syntax element, in the standard's order. HRD parameters are kept as the
// range of RBSP bits they took, since nothing here changes them.
struct VuiFields {
  bool aspect_ratio_info_present = false;
  uint64_t aspect_ratio_idc = 0, sar_width = 0, sar_height = 0;
  bool overscan_info_present = false, overscan_appropriate = false;
  bool video_signal_type_present = false;
  uint64_t video_format = 0;
  bool video_full_range = false, colour_description_present = false;
  uint64_t colour_primaries = 0, transfer_characteristics = 0, matrix_coefficients = 0;
  bool chroma_loc_info_present = false;
  uint64_t chroma_loc_top = 0, chroma_loc_bottom = 0;
  bool timing_info_present = false;
  uint64_t num_units_in_tick = 0, time_scale = 0;
  bool fixed_frame_rate = false;
  // Offsets into the unescaped bytes, so WriteVUI must be given the same buffer that ReadVUI read.
  size_t nal_hrd_from = 0, nal_hrd_to = 0;  // empty range: absent
  size_t vcl_hrd_from = 0, vcl_hrd_to = 0;
  bool low_delay_hrd = false, pic_struct_present = false;
  bool bitstream_restriction = false, mv_over_pic_boundaries = false;
  uint64_t max_bytes_per_pic_denom = 0, max_bits_per_mb_denom = 0;
  uint64_t log2_max_mv_length_horizontal = 0, log2_max_mv_length_vertical = 0;
  uint64_t max_num_reorder_frames = 0, max_dec_frame_buffering = 0;
};

// More schedules than the standard's 32 would desynchronise everything after them.
bool ReadHRD(BitReader& r, size_t& from, size_t& to) {
  // The range starts after the presence flag, which WriteVUI writes itself.
  from = r.position();
  uint64_t cpb_cnt = r.Ue() + 1;
  if (r.failed() || cpb_cnt > 32) return false;
  r.Bits(4);
  r.Bits(4);
  for (uint64_t i = 0; i < cpb_cnt; ++i) {
    r.Ue();
    r.Ue();
    r.Bits(1);
  }
  // Four length fields of five bits each, skipped together.
  r.Bits(20);
  to = r.position();
  return !r.failed();
}

// Fields of an absent group keep their zeros. The reader's failed state stays set once raised, so
// the check at the end covers every read before it.
bool ReadVUI(BitReader& r, VuiFields& v) {
  if ((v.aspect_ratio_info_present = r.Bits(1))) {
    v.aspect_ratio_idc = r.Bits(8);
    // 255 is Extended_SAR, the value that is followed by an explicit width and height.
    if (v.aspect_ratio_idc == 255) {
      v.sar_width = r.Bits(16);
      v.sar_height = r.Bits(16);
    }
  }
  if ((v.overscan_info_present = r.Bits(1))) v.overscan_appropriate = r.Bits(1);
  if ((v.video_signal_type_present = r.Bits(1))) {
    v.video_format = r.Bits(3);
    v.video_full_range = r.Bits(1);
    if ((v.colour_description_present = r.Bits(1))) {
      v.colour_primaries = r.Bits(8);
      v.transfer_characteristics = r.Bits(8);
      v.matrix_coefficients = r.Bits(8);
    }
  }
  if ((v.chroma_loc_info_present = r.Bits(1))) {
    v.chroma_loc_top = r.Ue();
    v.chroma_loc_bottom = r.Ue();
  }
  if ((v.timing_info_present = r.Bits(1))) {
    v.num_units_in_tick = r.Bits(32);
    v.time_scale = r.Bits(32);
    v.fixed_frame_rate = r.Bits(1);
  }
  if (r.Bits(1) && !ReadHRD(r, v.nal_hrd_from, v.nal_hrd_to)) return false;
  if (r.Bits(1) && !ReadHRD(r, v.vcl_hrd_from, v.vcl_hrd_to)) return false;
  // A successful ReadHRD has consumed bits, so a non-empty range stands for the presence flag. The
  // low-delay flag is in the stream only if at least one of the two HRD blocks is.
  if (v.nal_hrd_to > v.nal_hrd_from || v.vcl_hrd_to > v.vcl_hrd_from) v.low_delay_hrd = r.Bits(1);
  v.pic_struct_present = r.Bits(1);
  if ((v.bitstream_restriction = r.Bits(1))) {
    v.mv_over_pic_boundaries = r.Bits(1);
    v.max_bytes_per_pic_denom = r.Ue();
    v.max_bits_per_mb_denom = r.Ue();
    v.log2_max_mv_length_horizontal = r.Ue();
    v.log2_max_mv_length_vertical = r.Ue();
    v.max_num_reorder_frames = r.Ue();
    v.max_dec_frame_buffering = r.Ue();
  }
  return !r.failed();
}

// Mirrors ReadVUI in order, width and condition. The two must change together, since one field
// that differs would shift everything behind it.
void WriteVUI(BitWriter& w, const VuiFields& v, std::span<const uint8_t> rbsp) {
  w.Bits(v.aspect_ratio_info_present, 1);
  if (v.aspect_ratio_info_present) {
    w.Bits(v.aspect_ratio_idc, 8);
    if (v.aspect_ratio_idc == 255) {
      w.Bits(v.sar_width, 16);
      w.Bits(v.sar_height, 16);
    }
  }
  w.Bits(v.overscan_info_present, 1);
  if (v.overscan_info_present) w.Bits(v.overscan_appropriate, 1);
  w.Bits(v.video_signal_type_present, 1);
  if (v.video_signal_type_present) {
    w.Bits(v.video_format, 3);
    w.Bits(v.video_full_range, 1);
    w.Bits(v.colour_description_present, 1);
    if (v.colour_description_present) {
      w.Bits(v.colour_primaries, 8);
      w.Bits(v.transfer_characteristics, 8);
      w.Bits(v.matrix_coefficients, 8);
    }
  }
  w.Bits(v.chroma_loc_info_present, 1);
  if (v.chroma_loc_info_present) {
    w.Ue(v.chroma_loc_top);
    w.Ue(v.chroma_loc_bottom);
  }
  w.Bits(v.timing_info_present, 1);
  if (v.timing_info_present) {
    w.Bits(v.num_units_in_tick, 32);
    w.Bits(v.time_scale, 32);
    w.Bits(v.fixed_frame_rate, 1);
  }
  bool nal = v.nal_hrd_to > v.nal_hrd_from, vcl = v.vcl_hrd_to > v.vcl_hrd_from;
  w.Bits(nal, 1);
  if (nal) w.Copy(rbsp, v.nal_hrd_from, v.nal_hrd_to);
  w.Bits(vcl, 1);
  if (vcl) w.Copy(rbsp, v.vcl_hrd_from, v.vcl_hrd_to);
  if (nal || vcl) w.Bits(v.low_delay_hrd, 1);
  w.Bits(v.pic_struct_present, 1);
  w.Bits(v.bitstream_restriction, 1);
  if (v.bitstream_restriction) {
    w.Bits(v.mv_over_pic_boundaries, 1);
    w.Ue(v.max_bytes_per_pic_denom);
    w.Ue(v.max_bits_per_mb_denom);
    w.Ue(v.log2_max_mv_length_horizontal);
    w.Ue(v.log2_max_mv_length_vertical);
    w.Ue(v.max_num_reorder_frames);
    w.Ue(v.max_dec_frame_buffering);
  }
}

// Tells which profiles carry chroma format, bit depths and scaling lists early in the SPS. A wrong
// answer would make every later field read from the wrong bit.
bool HasChromaInfo(uint64_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

// The deltas stop once next reaches 0, so the values must be tracked just to know how many codes
// to copy. A first delta of −8 gives 8 − 8 = 0 and ends the list after one code.
void CopyScalingList(BitCopier& c, int size) {
  int64_t last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      int64_t delta = c.Se();
      // The second modulo brings negative sums into 0..255: 8 with a delta of −10 gives −2, then
      // 254.
      next = ((last + delta) % 256 + 256) % 256;
    }
    if (next != 0) last = next;
  }
}

struct Pass {
  SpsFacts facts;
  std::vector<uint8_t> written;  // escaped, header byte first; only when writing
};

// One walk of the SPS: parsing alone, or parsing and writing the rewritten unit.
Result<Pass> RunPass(std::span<const uint8_t> sps, bool write, std::optional<Colour> colour) {
  Error malformed(kMalformedSps);
  // Four bytes are the header and the three fixed bytes for profile, constraints and level.
  if (sps.size() < 4 || (sps[0] & 0x1f) != kSpsNalType) return malformed;
  std::vector<uint8_t> rbsp = Unescape(sps.subspan(1));
  BitReader r(rbsp);
  BitWriter w;
  BitCopier c(r, write ? &w : nullptr);

  Pass pass;
  SpsFacts& f = pass.facts;
  f.profile = static_cast<uint8_t>(c.Bits(8));
  f.constraints = static_cast<uint8_t>(c.Bits(8));
  f.level = static_cast<uint8_t>(c.Bits(8));
  c.Ue();  // seq_parameter_set_id

  // Profiles that do not send the field use 4:2:0, which is format 1.
  uint64_t chroma_format = 1;
  bool separate_planes = false;
  if (HasChromaInfo(f.profile)) {
    chroma_format = c.Ue();
    if (chroma_format == 3) separate_planes = c.Bits(1);
    c.Ue();  // bit_depth_luma_minus8
    c.Ue();  // bit_depth_chroma_minus8
    c.Bits(1);  // qpprime_y_zero_transform_bypass_flag
    if (c.Bits(1)) {  // seq_scaling_matrix_present_flag
      // Six 4 × 4 lists come first, then two 8 × 8 lists, or six of them for 4:4:4.
      int lists = chroma_format == 3 ? 12 : 8;
      for (int i = 0; i < lists && !r.failed(); ++i) {
        if (c.Bits(1)) CopyScalingList(c, i < 6 ? 16 : 64);
      }
    }
  }

  c.Ue();  // log2_max_frame_num_minus4
  uint64_t poc_type = c.Ue();
  if (poc_type == 0) {
    c.Ue();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (poc_type == 1) {
    c.Bits(1);  // delta_pic_order_always_zero_flag
    c.Se();     // offset_for_non_ref_pic
    c.Se();     // offset_for_top_to_bottom_field
    uint64_t cycle = c.Ue();
    // Also bounds the loop below when a damaged stream yields a huge count.
    if (cycle > 255) return malformed;
    for (uint64_t i = 0; i < cycle; ++i) c.Se();
  }

  uint64_t refs = c.Ue();
  c.Bits(1);  // gaps_in_frame_num_value_allowed_flag
  // Sizes are coded minus one, in macroblocks of 16 pixels. A height unit covers two macroblock
  // rows when the stream may contain fields.
  uint64_t width_mbs = c.Ue() + 1;
  uint64_t height_units = c.Ue() + 1;
  uint64_t frame_mbs_only = c.Bits(1);
  if (!frame_mbs_only) c.Bits(1);  // mb_adaptive_frame_field_flag
  c.Bits(1);  // direct_8x8_inference_flag
  uint64_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  if (c.Bits(1)) {
    crop_left = c.Ue();
    crop_right = c.Ue();
    crop_top = c.Ue();
    crop_bottom = c.Ue();
  }
  // One check covers all reads so far and comes before any size is computed. The bound on refs
  // keeps the cast below from losing bits.
  if (r.failed() || refs > std::numeric_limits<uint32_t>::max()) return malformed;
  f.ref_frames = static_cast<uint32_t>(refs);

  int64_t field_factor = 2 - static_cast<int64_t>(frame_mbs_only);
  // Crop offsets count in chroma steps, two pixels each way for 4:2:0 frames. With 120 × 68
  // macroblocks and a bottom crop of 4, the picture is 1920 wide and 68 × 16 − 4 × 2 = 1080 high.
  int64_t crop_x = 2, crop_y = 2 * field_factor;
  // Without subsampled chroma a crop step is a single pixel across.
  if (chroma_format == 0 || separate_planes) {
    crop_x = 1;
    crop_y = field_factor;
  } else if (chroma_format == 2) {
    // 4:2:2 halves chroma only horizontally, so crop_x stays 2.
    crop_y = field_factor;
  } else if (chroma_format == 3) {
    crop_x = 1;
    crop_y = field_factor;
  }
  // Values are at most 2^33 from the Exp-Golomb codes, so 64-bit products cannot overflow.
  int64_t width = static_cast<int64_t>(width_mbs) * 16 -
                  crop_x * static_cast<int64_t>(crop_left + crop_right);
  int64_t height = field_factor * static_cast<int64_t>(height_units) * 16 -
                   crop_y * static_cast<int64_t>(crop_top + crop_bottom);
  // A crop past the picture (or a picture beyond any int) describes no picture at all.
  constexpr int64_t kMax = std::numeric_limits<int>::max();
  if (width <= 0 || height <= 0 || width > kMax || height > kMax) return malformed;
  f.width = static_cast<int>(width);
  f.height = static_cast<int>(height);

  VuiFields v;
  // Read through r, not c: the writer must not receive the old flag or the old VUI, because both
  // are written anew below.
  bool has_vui = r.Bits(1);
  if (r.failed() || (has_vui && !ReadVUI(r, v))) return malformed;
  // With 4 reference frames a buffering of 4 passes and 5 does not. A stream without references
  // may still have 1. Without a VUI the defaults make both facts false.
  f.restriction_ok = v.bitstream_restriction && v.max_num_reorder_frames == 0 &&
                     v.max_dec_frame_buffering <= std::max<uint64_t>(refs, 1);
  f.colour_present = v.colour_description_present;
  if (!write) return pass;

  // Setting the flag brings the whole group into the stream, so its other fields need values too.
  // A group that was already there keeps its own.
  if (!v.bitstream_restriction) {
    v.bitstream_restriction = true;
    v.mv_over_pic_boundaries = true;
    v.max_bytes_per_pic_denom = 2;
    v.max_bits_per_mb_denom = 1;
    v.log2_max_mv_length_horizontal = 16;
    v.log2_max_mv_length_vertical = 16;
  }
  v.max_num_reorder_frames = 0;
  // The standard does not allow a value below the number of reference frames, so this is the
  // smallest one possible.
  v.max_dec_frame_buffering = refs;
  if (!v.colour_description_present && colour) {
    // A stream that already signals its range keeps it: overriding a full-range flag
    // would make its pictures look washed out.
    if (!v.video_signal_type_present) {
      v.video_signal_type_present = true;
      // 5 means an unspecified video format.
      v.video_format = 5;
      v.video_full_range = colour->full_range;
    }
    v.colour_description_present = true;
    v.colour_primaries = colour->primaries;
    v.transfer_characteristics = colour->transfer;
    v.matrix_coefficients = colour->matrix;
  }
  w.Bits(1, 1);  // vui_parameters_present_flag
  WriteVUI(w, v, rbsp);
  std::vector<uint8_t> body = w.Finish();
  // Leaves room for the header and some inserted 03 bytes; if more are needed, the vector grows.
  pass.written.reserve(body.size() + body.size() / 64 + 2);
  // The header byte goes in as it came. It is never zero, so escaping can start counting zeros
  // afresh with the body.
  pass.written.push_back(sps[0]);
  AppendEscaped(body, pass.written);
  return pass;
}

}  // namespace

Result<SpsFacts> ParseSPS(std::span<const uint8_t> sps) {
  auto pass = RunPass(sps, false, std::nullopt);
  if (!pass) return std::move(pass).error();
  return pass->facts;
}

Result<std::vector<uint8_t>> RewriteSPS(std::span<const uint8_t> sps, std::optional<Colour> colour) {
  auto pass = RunPass(sps, true, colour);
  if (!pass) return std::move(pass).error();
  // An SPS that needs no change comes back byte for byte, not as the re-encoded copy.
  // RewriteAccessUnit tests the same condition before it calls.
  if (pass->facts.restriction_ok && (pass->facts.colour_present || !colour)) {
    return std::vector<uint8_t>(sps.begin(), sps.end());
  }
  return std::move(pass->written);
}

}  // namespace orvy::h264
