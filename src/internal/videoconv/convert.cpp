// The conversion loop: the plan, then the source's steps until it is done, each video frame
// through the pacer, then the index moved first.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/videoconv/boxes.h"
#include "internal/videoconv/convert.h"
#include "internal/videoconv/index_first.h"
#include "internal/videoconv/sniff.h"

namespace orvy::videoconv {

namespace {

Error CancelCause(const CancelSignal& cancel) { return cancel.cause().value_or(CancelSignal::Canceled()); }

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

struct Look {
  uint64_t size = 0;
  bool has_sound = false;  // by the container's own word
};

// Only MP4 and QuickTime files say here whether they have sound; any other file goes to the
// decoder as it is, which reads only the containers it is allowed to.
Result<Look> LookAt(const std::string& src) {
  auto file = FileReader::Open(src);
  if (!file.ok()) return file.error();
  Look look{(*file)->size(), false};
  auto kind = Sniff(**file);
  if (!kind.ok()) return kind.error();
  if (*kind != Kind::mp4) return look;
  auto movie = ReadMovie(**file, look.size);
  if (!movie.ok()) return Unreadable(movie.error().text());
  look.has_sound = movie->audio.has_value();
  return look;
}

// A file says how long it plays; a crafted one of a few hundred KB can hold far more
// frames than that, or run on far past it, each frame decoded, scaled and encoded. The work
// is bounded by what the file declares: its length (or, when it gives none, what its size
// could carry at a low bit rate), with frames at most kMostFps a second of it.
constexpr int64_t kMostFps = 240;
constexpr int64_t kMostSoundPackets = 1000;  // a second; 1 ms packets
constexpr int64_t kSlackSeconds = 2;
constexpr int64_t kLeastBytesPerSecond = 4096;

struct Budget {
  std::chrono::nanoseconds last;
  int64_t video, sound;

  Budget(const SourceInfo& info, uint64_t size) {
    using namespace std::chrono;
    nanoseconds length = info.duration.count() > 0
                             ? info.duration
                             : nanoseconds(seconds(std::max<int64_t>(1, int64_t(size / kLeastBytesPerSecond))));
    last = length + seconds(kSlackSeconds);
    double whole = duration<double>(last).count();
    video = static_cast<int64_t>(whole * kMostFps);
    sound = static_cast<int64_t>(whole * kMostSoundPackets);
  }
  Status Spend(const Sample& s) {
    if (s.t > last) return Unreadable("it runs on past its declared length");
    int64_t& left = s.kind == SampleKind::video ? video : sound;
    if (--left < 0) return Unreadable("it holds more frames than its declared length can");
    return Ok();
  }
};

Status Run(Source& source, const Look& look, const CancelPtr& cancel, const std::string& part,
           const std::string& dst, const Progress& progress) {
  SourceInfo info = source.Info();
  if (info.width <= 0 || info.height <= 0) return Unreadable("its pictures have no size");
  if (look.has_sound && info.audio_channels <= 0) return Unreadable("it has sound the system does not read");
  ::unlink(part.c_str());
  ORVY_TRY(source.Start(part, MakePlan(info, static_cast<int64_t>(look.size))));
  if (progress) progress(0);
  Pacer pacer;
  Reporter reporter(progress, info.duration);
  Budget budget(info, look.size);
  while (!cancel->canceled()) {
    auto step = source.Next();
    if (!step.ok()) return step.error();
    if (step->kind != SampleKind::done) ORVY_TRY(budget.Spend(*step));
    if (step->kind == SampleKind::done) {
      ORVY_TRY(source.Finish());
      ORVY_TRY(PlaceIndexFirst(part, dst));
      if (progress) progress(1);
      return Ok();
    }
    if (step->kind == SampleKind::video) ORVY_TRY(source.Take(pacer.Keep(step->t)));
    reporter.At(step->t);
  }
  return CancelCause(*cancel);
}

}  // namespace

Status ConvertWith(const SourceOpener& open, const CancelPtr& given, const std::string& src, const std::string& dst,
                   const Progress& progress) {
  CancelPtr cancel = given ? given : CancelSignal::Make();
  if (cancel->canceled()) return CancelCause(*cancel);
  if (SameFile(src, dst)) return Error(kSameFile);
  auto look = LookAt(src);
  if (!look.ok()) return look.error();
  auto source = open(src, cancel);
  if (!source.ok()) return cancel->canceled() ? CancelCause(*cancel) : source.error();
  std::string part = dst + ".part";
  Status done = Run(**source, *look, cancel, part, dst, progress);
  (*source)->Close();
  ::unlink(part.c_str());
  // A cancel also breaks the reads under way; the scope's error says why.
  if (!done.ok() && cancel->canceled()) return CancelCause(*cancel);
  return done;
}

}  // namespace orvy::videoconv
