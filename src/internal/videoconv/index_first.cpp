/*
 * Puts the moov box ahead of the first mdat and shifts the chunk offsets by the bytes that moved.
 * PlaceIndexFirst finds both boxes and renames the file if the order is already right. Otherwise
 * it loads the moov, has MoveIndex rebuild it until its size agrees with the offsets written in
 * it, and passes the result to WriteIndexFirst. The rebuild recurses through the container boxes
 * down to the stco and co64 tables, which MoveChunks rewrites through an OffsetMap.
 */
#include "internal/videoconv/index_first.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace orvy::videoconv {

namespace {

Error BrokenBoxes() { return Error(kBrokenBoxes); }

// Reads errno, so it must be called before anything else can change it.
Error SystemError(const char* what, const std::string& path) {
  return Error(std::string(what) + " " + path + ": " + std::strerror(errno));
}

void PutBe32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

bool Descended(std::string_view typ) {
  return typ == "moov" || typ == "trak" || typ == "mdia" || typ == "minf" || typ == "stbl";
}

// No real file nests its containers deeper than moov/trak/mdia/minf/stbl; a deeper nest is
// only there to exhaust the stack.
constexpr int kDeepest = 16;

// The size field counts its own 8-byte header, so a 100-byte payload is written with size 108. The
// check keeps that sum within 32 bits. The header written is the 8-byte form even if the box had a
// 16-byte one, so a rebuilt box can also shrink.
Result<std::string> BoxBytes(std::string_view typ, std::string_view payload) {
  if (payload.size() > 0xFFFFFFFFull - 8) return BrokenBoxes();
  std::string out;
  out.reserve(payload.size() + 8);
  PutBe32(out, static_cast<uint32_t>(payload.size() + 8));
  out.append(typ);
  out.append(payload);
  return out;
}

// Rebuilds the box that must fill [from, to) of the bytes behind `w`.
Result<std::string> RebuildIn(Walker& w, std::string_view all, uint64_t from, uint64_t to, const OffsetMap& map,
                              int depth) {
  std::optional<Box> box;
  // The visitor returns false to stop after the first box; the test below then needs that box to
  // end exactly at `to`, which rejects an empty range and trailing bytes.
  ORVY_TRY(w.Walk(from, to, false, [&](const Box& b) -> Result<bool> {
    box = b;
    return false;
  }));
  if (!box || box->end != to) return BrokenBoxes();
  std::string_view payload = all.substr(box->at, box->end - box->at);
  if (box->typ == "stco" || box->typ == "co64") {
    auto table = MoveChunks(box->typ, payload, map);
    if (!table.ok()) return table.error();
    return BoxBytes(table->type, table->payload);
  }
  // Other boxes are copied whole, header included, because no offset in them is changed.
  if (!Descended(box->typ)) return std::string(all.substr(box->start, box->end - box->start));
  if (depth >= kDeepest) return BrokenBoxes();
  std::string inner;
  ORVY_TRY(w.Children(*box, [&](const Box& child) -> Result<bool> {
    // The nested call gets the child's full range, header included, and walks it again with the
    // same walker, so a nested box is visited twice.
    auto rebuilt = RebuildIn(w, all, child.start, child.end, map, depth + 1);
    if (!rebuilt.ok()) return rebuilt.error();
    // Children are appended in their old order; the parent's size is computed afterwards from what
    // they came to.
    inner += *rebuilt;
    return true;
  }));
  return BoxBytes(box->typ, inner);
}

// A destination file written in order; the first error is kept and later writes do nothing.
class Destination {
 public:
  explicit Destination(std::string path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) error_ = SystemError("create", path_);
  }

  void Write(const char* p, size_t n) {
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped. An
    // interrupted call is repeated, and a result of 0 counts as an error, as it would otherwise
    // loop forever. After a failed open, error_ is already set and fd_ is never used.
    while (!error_ && n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error_ = SystemError("write", path_);
        return;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }

  // Copies [from, to) of the source through the buffer.
  void Copy(Reader& src, uint64_t from, uint64_t to, std::vector<char>& buf) {
    // `buf` must not be empty, or `at` would never advance. With a 1 MiB buffer, a range of 2.5
    // MiB is copied in pieces of 1, 1 and 0.5 MiB; an empty range copies nothing.
    for (uint64_t at = from; !error_ && at < to;) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), to - at));
      auto got = src.ReadAt(buf.data(), want, at);
      if (!got.ok()) {
        error_ = got.error();
      } else if (*got < want) {
        error_ = BrokenBoxes();  // the file shrank under us
      } else {
        Write(buf.data(), want);
        at += want;
      }
    }
  }

  // Closes it, and removes it after any error.
  Status Close() {
    // A failed close can be the first sign of lost data, so it counts as an error unless an
    // earlier one is already kept. Setting fd_ to -1 keeps the destructor from closing the
    // descriptor again.
    if (fd_ >= 0 && ::close(fd_) != 0 && !error_) error_ = SystemError("close", path_);
    fd_ = -1;
    if (!error_) return Ok();
    ::unlink(path_.c_str());
    return *error_;
  }

  ~Destination() {
    if (fd_ >= 0) (void)Close();
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::optional<Error> error_;
};

}  // namespace

// Expects mdat to be at or before moov_start. With mdat 40, the old moov from 1000 to 1300 and
// new_size 340: 20 stays 20, 500 becomes 840, 1300 becomes 1300 + 340 - 300 = 1340, and 1100 is an
// error because those bytes are replaced.
Result<uint64_t> OffsetMap::operator()(uint64_t p) const {
  if (p < mdat) return p;
  if (p < moov_start) return p + new_size;
  if (p >= moov_end) return p + new_size - (moov_end - moov_start);
  return BrokenBoxes();
}

Result<ChunkTable> MoveChunks(std::string_view type, std::string_view payload, const OffsetMap& map) {
  size_t width = type == "co64" ? 8 : 4;
  // The payload starts with 4 bytes of version and flags and a 4-byte entry count; the offsets
  // follow, 8 bytes each in co64 and 4 in stco.
  if (payload.size() < 8) return BrokenBoxes();
  uint64_t count = ReadBe32(payload.data() + 4);
  // Dividing avoids an overflow in count * width, and doing it here keeps a false count from
  // sizing the vector below. A stco payload of 20 bytes has room for (20 - 8) / 4 = 3 entries.
  if ((payload.size() - 8) / width < count) return BrokenBoxes();
  std::vector<uint64_t> offsets(count);
  // A co64 table stays co64 even if its offsets would fit in 32 bits. One offset above 0xFFFFFFFF
  // widens a whole stco table, so the type is known only after this loop and the entries are
  // written in a second one.
  bool wide = width == 8;
  for (uint64_t i = 0; i < count; ++i) {
    const char* e = payload.data() + 8 + i * width;
    uint64_t old = width == 8 ? ReadBe64(e) : ReadBe32(e);
    auto moved = map(old);
    if (!moved.ok()) return moved.error();
    offsets[i] = *moved;
    wide = wide || *moved > 0xFFFFFFFFull;
  }
  // Version and flags are written as zeros; the count is then copied as it stood, since no entry
  // is added or dropped.
  ChunkTable t{std::string(4, '\0'), wide ? "co64" : "stco"};
  t.payload.reserve(8 + count * (wide ? 8 : 4));
  t.payload.append(payload.substr(4, 4));
  for (uint64_t o : offsets) {
    if (wide) PutBe32(t.payload, static_cast<uint32_t>(o >> 32));
    PutBe32(t.payload, static_cast<uint32_t>(o));
  }
  return t;
}

// Box positions here count from the start of `box`, while the chunk offsets that `map` moves count
// from the start of the file.
Result<std::string> Rebuild(std::string_view box, const OffsetMap& map) {
  MemoryReader reader(box);
  Walker w(reader, box.size());
  return RebuildIn(w, box, 0, box.size(), map, 0);
}

// The offsets depend on the new moov's size, and that size depends on whether the offsets need 64
// bits. The first pass assumes the old size. If a 1000-byte moov has a 10-entry stco that must
// widen, it comes out at 1040; the next pass maps with 1040, gets 1040 again and is done. Each
// pass starts from the original moov, so shifts never add up, and a size still changing after 8
// passes is an error.
Result<std::string> MoveIndex(std::string_view moov, OffsetMap map) {
  map.new_size = moov.size();
  for (int pass = 0; pass < 8; ++pass) {
    auto rebuilt = Rebuild(moov, map);
    if (!rebuilt.ok()) return rebuilt.error();
    if (rebuilt->size() == map.new_size) return rebuilt;
    map.new_size = rebuilt->size();
  }
  return BrokenBoxes();
}

// `new_moov` must have the size its offsets were mapped with, or they point to the wrong bytes.
// The results of the single steps need no check, because Destination keeps the first error and
// Close returns it.
Status WriteIndexFirst(Reader& src, const std::string& dst, uint64_t size, uint64_t mdat, const Box& moov,
                       std::string_view new_moov) {
  std::vector<char> buf(1 << 20);
  Destination out(dst);
  out.Copy(src, 0, mdat, buf);
  out.Write(new_moov.data(), new_moov.size());
  out.Copy(src, mdat, moov.start, buf);
  out.Copy(src, moov.end, size, buf);
  return out.Close();
}

Status PlaceIndexFirst(const std::string& tmp, const std::string& dst) {
  auto file = FileReader::Open(tmp);
  if (!file.ok()) return file.error();
  uint64_t size = (*file)->size();
  std::vector<Box> boxes;
  Walker w(**file, size);
  ORVY_TRY(w.Top([&](const Box& b) -> Result<bool> {
    if (boxes.size() == kMostTopBoxes) return Error(kTooManyBoxes);
    boxes.push_back(b);
    return true;
  }));
  const Box* moov = nullptr;
  const Box* mdat = nullptr;
  // The pointers are taken once `boxes` is complete, as a growing vector would invalidate them. If
  // a type occurs more than once, the first box counts.
  for (const Box& b : boxes) {
    if (!moov && b.typ == "moov") moov = &b;
    if (!mdat && b.typ == "mdat") mdat = &b;
  }
  if (!moov) return Error(kNoIndex);
  if (!mdat) return Error(kNoMediaBox);
  // Both point into the same vector, which is in file order, so comparing the pointers compares
  // positions in the file. The reader is released before the rename; the boxes are copies and
  // don't depend on it.
  if (moov < mdat) {
    file->reset();
    if (std::rename(tmp.c_str(), dst.c_str()) != 0) return SystemError("rename", tmp);
    return Ok();
  }
  uint64_t length = moov->end - moov->start;
  // Checked before the string is allocated, since the length comes from the file.
  if (length > kLargestIndex) return BrokenBoxes();
  std::string old(length, '\0');
  auto got = (*file)->ReadAt(old.data(), length, moov->start);
  if (!got.ok()) return got.error();
  if (*got < length) return BrokenBoxes();
  // The 0 is a placeholder for new_size, which MoveIndex sets itself.
  auto moved = MoveIndex(old, OffsetMap{mdat->start, moov->start, moov->end, 0});
  if (!moved.ok()) return moved.error();
  return WriteIndexFirst(**file, dst, size, mdat->start, *moov, *moved);
}

}  // namespace orvy::videoconv
