#include "media/sealing/h264_clear.h"

#include <algorithm>
#include <cstring>

#include "rtc/annexb.h"

namespace orvy::media {
namespace {

constexpr uint8_t kStartCode4[4] = {0, 0, 0, 1};

// The position of the next 00 00 00 01 at or after from, or data.size().
size_t FindStartCode4(std::span<const uint8_t> data, size_t from) {
  // A 00 00 00 01 holds a 00 00 01 one byte in, so search for that and look back.
  size_t p = from + 1;
  while (p + 3 <= data.size()) {
    size_t q = rtc::FindStartCode(data, p);
    if (q == data.size()) return q;
    if (data[q - 1] == 0) return q - 1;
    p = q + 1;
  }
  return data.size();
}

bool StartCode4At(std::span<const uint8_t> data, size_t pos) {
  return data.size() - pos >= 4 && std::memcmp(data.data() + pos, kStartCode4, 4) == 0;
}

// Reads slice-header bits most significant first, skipping emulation-prevention bytes.
class SliceBits {
 public:
  explicit SliceBits(std::span<const uint8_t> nal) : nal_(nal) {}

  bool Bit(int* out) {
    if (bits_left_ == 0 && !NextByte()) return false;
    --bits_left_;
    *out = (cur_ >> bits_left_) & 1;
    return true;
  }

  // Skips one unsigned Exp-Golomb number.
  bool SkipUe() {
    int zeros = 0;
    for (;;) {
      int b = 0;
      if (!Bit(&b)) return false;
      if (b == 1) break;
      if (++zeros > 31) return false;
    }
    for (int i = 0; i < zeros; ++i) {
      int b = 0;
      if (!Bit(&b)) return false;
    }
    return true;
  }

  // Bytes after the header byte that were wholly or partly read.
  size_t BytesTouched() const { return next_ - 1; }

 private:
  bool NextByte() {
    if (next_ >= nal_.size()) return false;
    if (zeros_ >= 2 && nal_[next_] == 0x03) {
      ++next_;
      zeros_ = 0;
      if (next_ >= nal_.size()) return false;
    }
    cur_ = nal_[next_++];
    zeros_ = cur_ == 0 ? zeros_ + 1 : 0;
    bits_left_ = 8;
    return true;
  }

  std::span<const uint8_t> nal_;
  size_t next_ = 1;  // the NAL header byte is not part of the slice header
  int zeros_ = 0;
  uint8_t cur_ = 0;
  int bits_left_ = 0;
};

// How many bytes of a NAL unit body (header byte first) stay clear.
size_t ClearPrefix(std::span<const uint8_t> body) {
  if (body.empty()) return 0;
  switch (body[0] & 0x1F) {
    case 1:
    case 5:
      return 1 + SliceHeaderBytes(body);
    case 7:
    case 8:
      return body.size();
    default:
      return 1;
  }
}

}  // namespace

namespace {

bool Kept(std::span<const uint8_t> unit) {
  if (unit.empty()) return false;
  int type = unit[0] & 0x1F;
  return type != 9 && type != 12;
}

void AddClear(std::vector<FrameRange>& ranges, size_t off, size_t n) {
  if (n == 0) return;
  if (!ranges.empty() && ranges.back().off + ranges.back().n == off) {
    ranges.back().n += n;
  } else {
    ranges.push_back({off, n});
  }
}

}  // namespace

std::vector<std::span<const uint8_t>> SplitNALs(std::span<const uint8_t> annexb) {
  std::vector<std::span<const uint8_t>> units;
  rtc::ForEachAnnexBUnit(annexb, [&units](std::span<const uint8_t> unit) { units.push_back(unit); });
  return units;
}

std::vector<uint8_t> NormalizeH264(std::span<const uint8_t> au) {
  return PrepareH264(au).normalized;
}

PreparedH264 PrepareH264(std::span<const uint8_t> au) {
  PreparedH264 out;
  PrepareH264(au, out);
  return out;
}

namespace {

// Normalises into body and finds the clear ranges; start_codes, when given, gets the
// position of every start code's 00 00 01.
void Prepare(std::span<const uint8_t> au, std::vector<uint8_t>& body,
             std::vector<FrameRange>& ranges, std::vector<size_t>* start_codes) {
  body.clear();
  ranges.clear();
  if (start_codes != nullptr) start_codes->clear();
  body.reserve(au.size() + 64);
  rtc::ForEachAnnexBUnit(au, [&](std::span<const uint8_t> unit) {
    if (!Kept(unit)) return;
    size_t at = body.size();
    body.insert(body.end(), std::begin(kStartCode4), std::end(kStartCode4));
    body.insert(body.end(), unit.begin(), unit.end());
    // No unit holds 00 00 01, so its start code is the only one its bytes take part in.
    if (start_codes != nullptr) start_codes->push_back(at + 1);
    AddClear(ranges, at, 4 + ClearPrefix(unit));
  });
}

}  // namespace

void PrepareH264(std::span<const uint8_t> au, PreparedH264& out) {
  Prepare(au, out.normalized, out.ranges, &out.start_codes);
}

void NormalizeInto(std::span<const uint8_t> au, std::vector<uint8_t>& body,
                   std::vector<FrameRange>& ranges) {
  Prepare(au, body, ranges, nullptr);
}

std::vector<FrameRange> H264Clear(std::span<const uint8_t> normalized) {
  std::vector<FrameRange> ranges;
  size_t pos = 0;
  while (StartCode4At(normalized, pos)) {
    size_t body = pos + 4;
    size_t next = FindStartCode4(normalized, body);
    AddClear(ranges, pos, 4);
    AddClear(ranges, body, ClearPrefix(normalized.subspan(body, next - body)));
    pos = next;
  }
  return ranges;
}

size_t SliceHeaderBytes(std::span<const uint8_t> nal) {
  SliceBits bits(nal);
  // first_mb_in_slice, slice_type, pic_parameter_set_id
  for (int i = 0; i < 3; ++i) {
    if (!bits.SkipUe()) return 0;
  }
  return bits.BytesTouched();
}

std::vector<size_t> AllowedStartCodes(std::span<const uint8_t> frame,
                                      std::span<const FrameRange> ranges) {
  std::vector<size_t> allowed;
  for (const FrameRange& r : ranges) {
    std::span<const uint8_t> run = frame.subspan(r.off, r.n);
    for (size_t p = FindStartCode4(run, 0); p < run.size(); p = FindStartCode4(run, p + 1)) {
      allowed.push_back(r.off + p + 1);
    }
  }
  return allowed;
}

bool StartCodesOnly(std::span<const uint8_t> frame, std::span<const size_t> allowed) {
  for (size_t p = rtc::FindStartCode(frame, 0); p < frame.size(); p = rtc::FindStartCode(frame, p + 1)) {
    if (!std::binary_search(allowed.begin(), allowed.end(), p)) return false;
  }
  return true;
}

namespace {

// Whether a 00 00 01 starts anywhere in [from, to) of the frame (it may run past to).
bool StartCodeFrom(std::span<const uint8_t> frame, size_t from, size_t to) {
  size_t end = std::min(frame.size(), to + 2);
  return from < end && rtc::FindStartCode(frame.first(end), from) < end;
}

}  // namespace

bool OnlyClearStartCodes(std::span<const uint8_t> sealed, std::span<const FrameRange> ranges) {
  // Three clear bytes in a row lie in one range (ranges never adjoin), where the only
  // occurrences are the allowed ones; every other occurrence touches an encrypted byte
  // or the trailer, so it starts at most two bytes before one.
  size_t at = 0;
  for (const FrameRange& r : ranges) {
    if (r.off > at && StartCodeFrom(sealed, at < 2 ? 0 : at - 2, r.off)) return false;
    at = r.off + r.n;
  }
  return !StartCodeFrom(sealed, at < 2 ? 0 : at - 2, sealed.size());
}

}  // namespace orvy::media
