/*
 * Finds a movie's duration and picks one video and one audio track by walking the file's nested
 * boxes, reading headers and a few fixed fields but no media data. MovieReader goes down from
 * "moov" through "trak" and "mdia" to the sample description, each level being a walk over its
 * parent's byte range. Walker hands each box to a visitor, which answers true to go on, false to
 * stop that walk, or an error that ends the whole read. Positions are absolute file offsets, with
 * `at` the start of a box's payload and `end` one past its last byte.
 */
#include "internal/videoconv/boxes.h"

#include <algorithm>
#include <limits>
#include <string_view>

namespace orvy::videoconv {

uint32_t ReadBe32(const char* p) {
  // Read as unsigned, since a plain char of 0x80 or more could be negative and would not convert
  // to the right byte value.
  auto b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

uint64_t ReadBe64(const char* p) { return uint64_t{ReadBe32(p)} << 32 | ReadBe32(p + 4); }

namespace {

Error Broken() { return Error(kBrokenBoxes); }

// Exactly n bytes at `at`, or the broken error when the file ends first.
Status ReadFull(Reader& reader, char* buf, size_t n, uint64_t at) {
  auto got = reader.ReadAt(buf, n, at);
  if (!got.ok()) return got.error();
  if (*got < n) return Broken();
  return Ok();
}

// The visual sample entry's fixed fields, before its child boxes.
constexpr uint64_t kVisualEntry = 78;

class MovieReader {
 public:
  MovieReader(Reader& reader, uint64_t size) : w_(reader, size) {}

  Result<Movie> Read() {
    std::optional<Box> moov;
    ORVY_TRY(w_.Top([&](const Box& b) -> Result<bool> {
      if (b.typ != "moov") return true;
      moov = b;
      // The walk stops at the first "moov", so what follows it in the file is not read.
      return false;
    }));
    if (!moov) return Error(kNoIndex);
    Movie movie;
    std::vector<Track> videos, sounds;
    ORVY_TRY(w_.Children(*moov, [&](const Box& b) -> Result<bool> {
      if (b.typ == "mvhd") {
        auto d = Duration(b);
        if (!d.ok()) return d.error();
        movie.duration = *d;
      } else if (b.typ == "trak") {
        std::string handler;
        auto t = ReadTrack(b, handler);
        if (!t.ok()) return t.error();
        // Sorted only once the whole track is read, because "hdlr" may stand before or after
        // "minf". Tracks with another handler, or none, are dropped.
        if (handler == "vide") videos.push_back(std::move(*t));
        if (handler == "soun") sounds.push_back(std::move(*t));
      }
      return true;
    }));
    movie.video = Pick(videos);
    movie.audio = Pick(sounds);
    return movie;
  }

 private:
  // The first enabled track wins; when none is enabled the first one is taken, so a file with all
  // its tracks switched off still yields one.
  static std::optional<Track> Pick(const std::vector<Track>& tracks) {
    for (const Track& t : tracks) {
      if (t.enabled) return t;
    }
    if (tracks.empty()) return std::nullopt;
    return tracks.front();
  }

  Result<std::chrono::nanoseconds> Duration(const Box& mvhd) {
    char p[32];
    auto got = w_.Payload(mvhd, p, sizeof p);
    if (!got.ok()) return got.error();
    // Version 0 has 32-bit times, which puts the time scale at 12 and the duration at 16, 20 bytes
    // in all. Version 1 has 64-bit times and needs 32.
    if (*got < 20) return Broken();
    uint64_t scale = 0, duration = 0;
    if (p[0] == 0) {
      scale = ReadBe32(p + 12);
      duration = ReadBe32(p + 16);
    } else if (p[0] == 1) {
      if (*got < 32) return Broken();
      scale = ReadBe32(p + 20);
      duration = ReadBe64(p + 24);
    } else {
      return Broken();
    }
    // A duration with every bit set means unknown, and a zero scale cannot be divided by; both are
    // reported as 0, not as a broken file.
    if (scale == 0 || duration == 0xFFFFFFFFu || duration == std::numeric_limits<uint64_t>::max()) {
      return std::chrono::nanoseconds(0);
    }
    double seconds = static_cast<double>(duration) / static_cast<double>(scale);
    // About the most seconds that fit in 64-bit nanoseconds; converting a larger double to int64_t
    // would be undefined.
    if (seconds > 9223372036.0) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
  }

  Result<Track> ReadTrack(const Box& trak, std::string& handler) {
    Track track;
    ORVY_TRY(w_.Children(trak, [&](const Box& b) -> Result<bool> {
      if (b.typ == "tkhd") {
        char p[96];
        auto got = w_.Payload(b, p, sizeof p);
        if (!got.ok()) return got.error();
        if (*got < (p[0] == 1 ? 88u : 76u)) return Broken();
        // The lowest bit of the 24-bit flags after the version byte marks the track as enabled.
        track.enabled = (p[3] & 1) != 0;
      } else if (b.typ == "mdia") {
        ORVY_TRY(ReadMedia(b, track, handler));
      }
      return true;
    }));
    return track;
  }

  Status ReadMedia(const Box& mdia, Track& track, std::string& handler) {
    return w_.Children(mdia, [&](const Box& b) -> Result<bool> {
      if (b.typ == "hdlr") {
        char p[12];
        auto got = w_.Payload(b, p, sizeof p);
        if (!got.ok()) return got.error();
        // The handler type follows the version, flags and one 32-bit field. A shorter box is no
        // error but leaves the handler as it was.
        if (*got == sizeof p) handler.assign(p + 8, 4);
      } else if (b.typ == "minf") {
        auto stbl = First(b, "stbl");
        if (!stbl.ok()) return stbl.error();
        // A missing "stbl" or "stsd" is tolerated: the track is kept without a format.
        if (*stbl) {
          auto stsd = First(**stbl, "stsd");
          if (!stsd.ok()) return stsd.error();
          if (*stsd) ORVY_TRY(SampleEntry(**stsd, track));
        }
      }
      return true;
    });
  }

  // The first child of `parent` of type `typ`.
  Result<std::optional<Box>> First(const Box& parent, std::string_view typ) {
    std::optional<Box> found;
    ORVY_TRY(w_.Children(parent, [&](const Box& b) -> Result<bool> {
      if (b.typ != typ) return true;
      found = b;
      return false;
    }));
    return found;
  }

  // Only the first entry of the sample description counts.
  Status SampleEntry(const Box& stsd, Track& track) {
    char head[8];
    auto got = w_.Payload(stsd, head, sizeof head);
    if (!got.ok()) return got.error();
    if (*got < sizeof head) return Broken();
    // Entries start after the version, flags and entry count, 8 bytes. The count is not used,
    // since the visitor returns false after one entry.
    return w_.Walk(stsd.at + 8, stsd.end, false, [&](const Box& entry) -> Result<bool> {
      track.format = entry.typ;
      if (entry.typ != "avc1" && entry.typ != "avc3") return false;
      if (entry.end - entry.at < kVisualEntry) return Broken();
      ORVY_TRY(w_.Walk(entry.at + kVisualEntry, entry.end, false, [&](const Box& child) -> Result<bool> {
        if (child.typ != "avcC") return true;
        char p[2];
        auto n = w_.Payload(child, p, sizeof p);
        if (!n.ok()) return n.error();
        // The second byte of the AVC configuration is the profile, for example 100 for High.
        if (*n == sizeof p) track.profile = static_cast<unsigned char>(p[1]);
        return false;
      }));
      return false;
    });
  }

  Walker w_;
};

}  // namespace

Status Walker::Walk(uint64_t from, uint64_t to, bool clamp, const Visitor& visit) {
  uint64_t pos = from;
  // Fewer than 8 bytes left cannot hold a header and are ignored. Testing pos first keeps the
  // unsigned subtraction from wrapping.
  while (pos <= to && to - pos >= 8) {
    // The count lives in the Walker and is not reset here, so nested walks add to one total and a
    // crafted tree cannot keep the reader busy without end.
    if (++boxes_ > kMostBoxes) return Error(kTooManyBoxes);
    char head[16];
    ORVY_TRY(ReadFull(reader_, head, 8, pos));
    uint64_t size = ReadBe32(head);
    uint64_t header = 8;
    // Size 1 means that the real size follows as 64 bits, making the header 16 bytes; size 0 means
    // that the box runs to the end of the range.
    if (size == 1) {
      if (to - pos < 16) return Broken();
      ORVY_TRY(ReadFull(reader_, head + 8, 8, pos + 8));
      size = ReadBe64(head + 8);
      if (size >> 63 != 0) return Broken();
      header = 16;
    } else if (size == 0) {
      size = to - pos;
    }
    // A size below its own header would put the payload's start past the box's end, and the next
    // step could land inside this header.
    if (size < header) return Broken();
    uint64_t end = pos + size;
    // The first test catches a sum that wrapped past 64 bits, where `end` would look small. With
    // clamp, an overlong box is cut to the range and is the last one visited.
    if (size > std::numeric_limits<uint64_t>::max() - pos || end > to) {
      if (!clamp) return Broken();
      end = to;
    }
    auto go = visit(Box{std::string(head + 4, 4), pos, pos + header, end});
    if (!go.ok()) return go.error();
    if (!*go) return Ok();
    pos = end;
  }
  return Ok();
}

// Gives the smaller of n and the payload's length, so callers must check the count before using
// fixed offsets. A file that ends inside that part is broken.
Result<size_t> Walker::Payload(const Box& box, char* buf, size_t n) {
  if (box.end <= box.at) return size_t{0};
  size_t want = static_cast<size_t>(std::min<uint64_t>(box.end - box.at, n));
  ORVY_TRY(ReadFull(reader_, buf, want, box.at));
  return want;
}

Result<Movie> ReadMovie(Reader& reader, uint64_t size) { return MovieReader(reader, size).Read(); }

}  // namespace orvy::videoconv
