/*
 * Runs a scenario as a single-threaded event loop: a time-ordered queue moves a virtual clock, and
 * the frame, feedback and sampling steps each queue their own next turn. Packets the pacer
 * releases come back through the stamper's sink into the link model, which works out their
 * queueing and departure at once and queues just the arrival at the receiver. After the last event
 * the packet records and samples are reduced to per-phase figures, which the printers read from
 * the finished Run. Random draws share one seeded generator, so adding, removing or reordering a
 * draw changes the results that follow.
 */
#include "sim/network_sim.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <ostream>
#include <queue>
#include <random>

#include "internal/bwe/numeric.h"
#include "rtc/bytes.h"
#include "sim/stack_double.h"

namespace orvy::bwe::sim {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr uint8_t kTransportWideId = 3;
constexpr uint8_t kVideoPayloadType = 102;
constexpr uint32_t kSsrc = 0x1234;
constexpr size_t kMaxPacket = 1200;
// The integer division gives 33,333,333 ticks, so 30 frames take 999,999,990 ticks, slightly less
// than a second.
constexpr Duration kFrame = Duration(1'000'000'000 / 30);
constexpr Duration kFeedbackEvery = milliseconds(50);
constexpr Duration kSampleEvery = milliseconds(100);
constexpr Duration kReceiverOffset = seconds(7);  // the receiver's clock starts elsewhere
constexpr double kFrameNoise = 0.15;
constexpr double kKeyFrameScale = 3;

// Uniform in [0, 1) from the generator's raw bits: the same on every platform.
double Uniform(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

// Callbacks ordered by virtual time and, at equal times, by the order they were added. The second
// key matters because a heap alone gives no order among equals, and runs would then not be
// repeatable.
class Events {
 public:
  void at(LocalTime t, std::function<void()> fn) { q_.push({t, n_++, std::move(fn)}); }
  // Runs the next event no later than `end`; false when there is none.
  bool next(LocalTime end, LocalTime& now) {
    if (q_.empty() || q_.top().t > end) return false;
    // Copied and popped before it runs: the callback may add events, which rearranges the heap and
    // can move its storage.
    Event e = q_.top();
    q_.pop();
    // The clock moves before the callback, which reads it as the current time.
    now = e.t;
    e.fn();
    return true;
  }

 private:
  struct Event {
    LocalTime t;
    uint64_t n;
    std::function<void()> fn;
    // A priority_queue puts its largest element on top; with std::greater that becomes the
    // earliest.
    bool operator>(const Event& o) const { return t != o.t ? t > o.t : n > o.n; }
  };
  std::priority_queue<Event, std::vector<Event>, std::greater<>> q_;
  uint64_t n_ = 0;
};

// The bottleneck: a FIFO served at the scheduled capacity.
class Link {
 public:
  Link(const Scenario& s, LocalTime start) : s_(s), start_(start) {}

  // The last step that has begun wins, so the schedule must hold at least one step and be in time
  // order. With steps at 0 s (1 Mbps) and 40 s (2.5 Mbps), 45 s gives 2.5 Mbps.
  double capacity(LocalTime t) const {
    double c = s_.capacity.front().bps;
    for (const CapacityStep& st : s_.capacity) {
      if (start_ + st.at <= t) c = st.bps;
    }
    return c;
  }

  // Bits the link can carry in [a, b).
  double bits(LocalTime a, LocalTime b) const {
    // Adds up piece by piece, cutting at each capacity step. From 1 s before a step from 1 to 2.5
    // Mbps until 1 s after it: 1,000,000 + 2,500,000 = 3,500,000 bits.
    double sum = 0;
    while (a < b) {
      LocalTime e = std::min(segmentEnd(a), b);
      sum += capacity(a) * Seconds(e - a);
      a = e;
    }
    return sum;
  }

  // When `bits` sent from `a` on are through.
  LocalTime after(LocalTime a, double bits) const {
    // The inverse of bits(): uses up whole segments until the rest fits in one. A 9,600-bit packet
    // started 1 ms before a step from 1 to 2.5 Mbps sends 1,000 bits first, then 8,600 bits in
    // 3.44 ms, and is through after 4.44 ms.
    for (;;) {
      LocalTime e = segmentEnd(a);
      double c = capacity(a);
      double room = c * Seconds(e - a);
      // A segment of zero capacity has no room and is skipped, which also avoids dividing by zero.
      // The last segment has no end, so its capacity must be positive for the loop to finish.
      if (c > 0 && bits <= room) return a + FromSeconds(bits / c);
      bits -= room;
      a = e;
    }
  }

  // When the last accepted packet is through. This one value stands for the whole queue: a time in
  // the past means the link is idle, as it is at the start.
  LocalTime busyUntil = LocalTime{};

 private:
  // Strictly later than `t`, so a time exactly on a step yields the following one and the loops
  // above always advance.
  LocalTime segmentEnd(LocalTime t) const {
    for (const CapacityStep& st : s_.capacity) {
      if (start_ + st.at > t) return start_ + st.at;
    }
    return LocalTime::max();
  }

  // A reference: the scenario must outlive the link.
  const Scenario& s_;
  LocalTime start_;
};

struct Inflight {
  uint16_t seq;
  int64_t bytes;
};

// One run, used once: run() moves the results out. Queued callbacks hold `this`, so the object
// must stay in place while events can still run.
class World {
 public:
  explicit World(const Scenario& s) : s_(s), rng_(s.seed), link_(s, kStart) {
    run_.scenario = s;
    // The estimator reads its time from now_, so for it no time passes within one event.
    auto est = New(SystemConfig([this] { return now_; }));
    est_ = *est;
    stamper_ = std::make_shared<Stamper>(kTransportWideId, [this](const rtc::RtpHeader& h, std::span<const uint8_t> p) {
      return enterLink(h, p);
    });
    // Declares the extension under the same id that the stamper writes and enterLink() reads.
    StreamInfo info{"video/H264", kSsrc, {{std::string(kTransportWideUri), kTransportWideId}}};
    writer_ = est_->AddStream(info, stamper_);
  }

  Run run() {
    LocalTime end = kStart + s_.duration;
    // At equal times the order of these calls decides: the first sample sees the key frame already
    // written, but comes before the first pace(), which frame() queues later.
    events_.at(kStart, [this] { frame(); });
    events_.at(kStart + kFeedbackEvery, [this] { feedback(); });
    events_.at(kStart, [this] { sample(); });
    for (const Scenario::Action& a : s_.actions) {
      // Queued before the loop starts, so an action runs ahead of the frames and samples due at
      // the same moment: the sample at 30 s already shows the effect of an action at 30 s.
      events_.at(kStart + a.at, [this, fn = a.fn] { fn(*est_); });
    }
    // The queue never runs dry, because the periodic events renew themselves; the loop ends at the
    // first event later than `end`.
    while (events_.next(end, now_)) {
    }
    (void)est_->Close();
    summarise();
    return std::move(run_);
  }

 private:
  static constexpr LocalTime kStart = LocalTime(seconds(1000));

  Duration since() const { return now_ - kStart; }

  void frame() {
    int64_t target = est_->GetTargetBitrate();
    // The first frame draws no random number. Later ones scale by a factor from 0.85 up to 1.15.
    double scale = frames_ == 0 ? kKeyFrameScale : 1 + kFrameNoise * (2 * Uniform(rng_) - 1);
    // The target's share of one frame: 1,500,000 bps / 8 / 30 = 6,250 bytes, or 18,750 for the key
    // frame.
    auto bytes = static_cast<int64_t>(static_cast<double>(target) / 8 / 30 * scale);
    // At least one packet with at least one byte, so the division by `packets` and the write to
    // payload[0] below hold even at a target of zero.
    bytes = std::max<int64_t>(bytes, 100);
    bool key = frames_ == 0;
    rtc::RtpHeader probe;
    probe.payload_type = kVideoPayloadType;
    probe.ssrc = kSsrc;
    // The probe carries the extension that the stamper adds later, so its size is already taken
    // off the room for payload.
    uint8_t tw[2] = {0, 0};
    (void)probe.SetExtension(kTransportWideId, tw);
    const auto room = static_cast<int64_t>(kMaxPacket - probe.MarshalSize());
    int64_t packets = (bytes + room - 1) / room;
    for (int64_t i = 0; i < packets; ++i) {
      // Spreads the remainder one byte at a time: 6,250 bytes in 6 packets make four of 1,042 and
      // two of 1,041.
      int64_t size = bytes / packets + (i < bytes % packets ? 1 : 0);
      std::vector<uint8_t> payload(static_cast<size_t>(size), 0);
      // An H.264 NAL header byte: an IDR slice for the key frame, a non-IDR slice otherwise.
      payload[0] = key ? 0x65 : 0x41;
      rtc::RtpHeader h;
      h.payload_type = kVideoPayloadType;
      h.ssrc = kSsrc;
      h.sequence_number = rtpSeq_++;
      // 3,000 ticks a frame is the 90 kHz video clock at 30 frames a second.
      h.timestamp = static_cast<uint32_t>(frames_ * 3000);
      h.marker = i == packets - 1;
      (void)writer_->Write(h, payload, {});
    }
    ++frames_;
    // Keeps one chain of pace() events at a time; without the flag each frame would start another
    // beside those still running.
    if (!paceDue_) {
      paceDue_ = true;
      events_.at(now_, [this] { pace(); });
    }
    events_.at(kStart + frames_ * kFrame, [this] { frame(); });
  }

  // Runs the pacer and comes back after the pause it asks for. With no pause returned the chain
  // ends, and the next frame() starts a new one.
  void pace() {
    auto pause = est_->Pace(now_);
    if (pause) {
      events_.at(now_ + *pause, [this] { pace(); });
    } else {
      paceDue_ = false;
    }
  }

  // Settles a packet's whole fate on entry. A dropped packet also returns its size, so the sender
  // sees a normal write and can learn of the loss through feedback alone.
  Result<size_t> enterLink(const rtc::RtpHeader& h, std::span<const uint8_t> payload) {
    const auto bytes = static_cast<int64_t>(h.MarshalSize() + payload.size() + h.padding_size);
    const uint16_t seq = rtc::LoadU16(h.GetExtension(kTransportWideId)->data());
    // Starts with no queueing and a departure equal to the entry, the values a packet dropped by
    // the buffer keeps.
    PacketRecord rec{since(), Duration::zero(), since(), bytes, false, false};
    double backlog = link_.busyUntil > now_ ? link_.bits(now_, link_.busyUntil) : 0;
    double limit = link_.capacity(now_) * Seconds(s_.buffer);
    // The limit follows the current capacity: 300 ms is 750,000 bits at 2.5 Mbps but 180,000 at
    // 0.6 Mbps. After a step down the packets already queued stay, and new ones are dropped until
    // the backlog fits again.
    if (backlog + 8.0 * static_cast<double>(bytes) > limit) {
      rec.bufferDrop = true;
      run_.packets.push_back(rec);
      return static_cast<size_t>(bytes);
    }
    LocalTime start = std::max(now_, link_.busyUntil);
    LocalTime done = link_.after(start, 8.0 * static_cast<double>(bytes));
    link_.busyUntil = done;
    rec.queued = start - now_;
    rec.left = done - kStart;
    lastQueue_ = rec.queued;
    // Decided after the link time is charged, so a lost packet still uses capacity. With loss at 0
    // no number is drawn, which leaves the other random values unchanged.
    if (s_.loss > 0 && Uniform(rng_) < s_.loss) {
      rec.lost = true;
    } else {
      // Holds back this packet alone, so later ones can overtake it: 20 ms at 2.5 Mbps is 50,000
      // bits, about five full packets.
      Duration extra = s_.reorder > 0 && Uniform(rng_) < s_.reorder ? s_.reorderBy : Duration::zero();
      LocalTime arrival = done + s_.oneWay + extra;
      events_.at(arrival, [this, seq] { receiver_.onArrival(seq, now_ - kStart + kReceiverOffset); });
    }
    run_.packets.push_back(rec);
    return static_cast<size_t>(bytes);
  }

  void feedback() {
    bool blackout = std::any_of(s_.blackouts.begin(), s_.blackouts.end(), [&](const Window& w) {
      return since() >= w.from && since() < w.to;
    });
    // The receiver reports during a blackout too. report() clears its arrivals, so what is dropped
    // here is gone and does not turn up in a later report.
    for (std::vector<uint8_t>& bytes : receiver_.report()) {
      if (bytes.empty() || blackout) continue;
      ++run_.feedbacks;
      run_.feedbackBytes += static_cast<int64_t>(bytes.size());
      events_.at(now_ + s_.oneWay, [this, b = std::move(bytes)] {
        auto packets = rtc::ParseRtcp(b);
        if (packets.ok()) (void)est_->WriteRTCP(*packets);
      });
    }
    events_.at(now_ + kFeedbackEvery, [this] { feedback(); });
  }

  void sample() {
    bwe::Snapshot snap = est_->Snapshot();
    run_.samples.push_back({since(), snap.Target, snap.Acked, snap.Ceiling, lastQueue_, snap.PacerDelay,
                            link_.capacity(now_), snap.DelayTarget, snap.LossTarget, snap.Usage, snap.Loss});
    // Known to the nearest sample, so up to 100 ms late.
    if (snap.Ceiling > 0 && !run_.ceilingLearned) run_.ceilingLearned = since();
    events_.at(now_ + kSampleEvery, [this] { sample(); });
  }

  void summarise();

  const Scenario& s_;
  std::mt19937_64 rng_;
  Events events_;
  LocalTime now_ = kStart;
  Link link_;
  std::shared_ptr<Estimator> est_;
  std::shared_ptr<Stamper> stamper_;
  std::shared_ptr<RtpWriter> writer_;
  FeedbackMaker receiver_;
  uint16_t rtpSeq_ = 0;
  int64_t frames_ = 0;
  // True while a pace() event is queued.
  bool paceDue_ = false;
  Duration lastQueue_{};
  Run run_;
};

// Takes a copy because nth_element reorders it. The index is p times the size, rounded down and
// capped at the last element: p = 0.5 of 4 values picks the third smallest.
Duration Percentile(std::vector<Duration> v, double p) {
  if (v.empty()) return Duration::zero();
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

void World::summarise() {
  std::vector<Duration> starts = s_.phases;
  if (starts.empty()) {
    for (const CapacityStep& st : s_.capacity) starts.push_back(st.at);
  }
  for (size_t i = 0; i < starts.size(); ++i) {
    Phase ph{};
    ph.from = starts[i];
    ph.to = i + 1 < starts.size() ? starts[i + 1] : s_.duration;
    ph.capacity = link_.capacity(kStart + ph.from);
    double carried = 0;
    for (const PacketRecord& r : run_.packets) {
      // Counted by departure, and including random losses, since the link carried those too.
      // Queueing and loss below go by entry, so a packet queued across a phase boundary counts in
      // both phases.
      if (!r.bufferDrop && r.left >= ph.from && r.left < ph.to) carried += 8.0 * static_cast<double>(r.bytes);
    }
    ph.utilisation = carried / link_.bits(kStart + ph.from, kStart + ph.to);
    ph.q50 = QueuePercentile(run_, ph.from, ph.to, 0.5);
    ph.q95 = QueuePercentile(run_, ph.from, ph.to, 0.95);
    ph.loss = LossBetween(run_, ph.from, ph.to);
    std::vector<Duration> pacer;
    double sum = 0;
    int n = 0;
    for (const Sample& s : run_.samples) {
      if (s.t < ph.from || s.t >= ph.to) continue;
      pacer.push_back(s.pacerDelay);
      sum += static_cast<double>(s.target);
      ++n;
    }
    ph.pacer95 = Percentile(pacer, 0.95);
    ph.meanTarget = n ? sum / n : 0;
    // The capacity one tick before the phase shows whether it opens with a step. Phases that
    // merely split a constant link get no convergence time.
    double before = i > 0 ? link_.capacity(kStart + ph.from - Duration(1)) : 0;
    if (i > 0 && before != ph.capacity) ph.converge = Converge(run_, ph.from, ph.to, before, ph.capacity);
    run_.phases.push_back(ph);
  }
}

}  // namespace

std::optional<Duration> Converge(const Run& run, Duration from, Duration to, double before, double after) {
  for (const Sample& s : run.samples) {
    if (s.t < from || s.t >= to) continue;
    auto t = static_cast<double>(s.target);
    // From 2.5 to 0.6 Mbps the target must reach 600,000 or less; from 1 to 2.5 Mbps, 2,000,000 or
    // more. The answer is as coarse as the samples.
    if (after < before ? t <= after : t >= 0.8 * after) return s.t - from;
  }
  return std::nullopt;
}

Duration QueuePercentile(const Run& run, Duration from, Duration to, double p) {
  std::vector<Duration> v;
  for (const PacketRecord& r : run.packets) {
    if (!r.bufferDrop && r.entered >= from && r.entered < to) v.push_back(r.queued);
  }
  return Percentile(std::move(v), p);
}

double LossBetween(const Run& run, Duration from, Duration to) {
  int64_t in = 0, lost = 0;
  for (const PacketRecord& r : run.packets) {
    if (r.entered < from || r.entered >= to) continue;
    ++in;
    // Buffer drops and random losses both count; a window that no packet entered gives 0.
    if (r.bufferDrop || r.lost) ++lost;
  }
  return in ? static_cast<double>(lost) / static_cast<double>(in) : 0;
}

Run Simulate(const Scenario& s) { return World(s).run(); }

std::vector<Scenario> Scenarios() {
  auto ms = [](int v) { return Duration(milliseconds(v)); };
  auto sec = [](int v) { return Duration(seconds(v)); };
  std::vector<Scenario> out;
  for (int owd : {50, 100}) {
    Scenario s;
    s.name = "rfc8867-5.1";
    s.capacity = {{sec(0), 1e6}, {sec(40), 2.5e6}, {sec(60), 0.6e6}, {sec(80), 1e6}};
    s.duration = sec(100);
    s.oneWay = ms(owd);
    s.buffer = ms(300);
    out.push_back(s);
  }
  {
    Scenario s;
    s.name = "constant-deep";
    s.capacity = {{sec(0), 2.5e6}};
    s.duration = sec(60);
    s.buffer = ms(300);
    // The split at 10 s keeps the start-up out of the second phase's figures.
    s.phases = {sec(0), sec(10)};
    out.push_back(s);
  }
  {
    Scenario s;
    s.name = "constant-shallow";
    s.capacity = {{sec(0), 2.5e6}};
    s.duration = sec(60);
    // At 2.5 Mbps this is 75,000 bits: seven full packets fit, the eighth would make 76,800.
    s.buffer = ms(30);
    s.phases = {sec(0), sec(10)};
    out.push_back(s);
  }
  {
    Scenario s;
    s.name = "step-down";
    s.capacity = {{sec(0), 2.5e6}, {sec(40), 0.6e6}};
    s.duration = sec(60);
    out.push_back(s);
  }
  {
    Scenario s;
    s.name = "slow-deep";
    s.capacity = {{sec(0), 1e6}};
    s.duration = sec(60);
    s.buffer = ms(300);
    s.phases = {sec(0), sec(20)};
    out.push_back(s);
  }
  {
    Scenario s;
    s.name = "slow-bloated";
    s.capacity = {{sec(0), 1e6}};
    s.duration = sec(60);
    s.buffer = sec(1);
    s.phases = {sec(0), sec(20)};
    out.push_back(s);
  }
  {
    Scenario s;
    s.name = "blackout";
    s.capacity = {{sec(0), 2.5e6}};
    s.duration = sec(40);
    // Covers 70 feedback turns, from 20 s to 23.45 s; the last phase starts half a second after
    // the window closes.
    s.blackouts = {{sec(20), sec(23) + ms(500)}};
    s.phases = {sec(0), sec(10), sec(20), sec(24)};
    out.push_back(s);
  }
  {
    Scenario s;
    s.name = "reordering";
    s.capacity = {{sec(0), 2.5e6}};
    s.duration = sec(60);
    s.reorder = 0.05;
    s.reorderBy = ms(20);
    s.phases = {sec(0), sec(10)};
    out.push_back(s);
  }
  {
    Scenario s;
    s.name = "random-loss";
    s.capacity = {{sec(0), 2.5e6}};
    s.duration = sec(60);
    s.loss = 0.02;
    s.phases = {sec(0), sec(10)};
    out.push_back(s);
  }
  // A share starts at 30 s on an uplink whose learned ceiling holds the target, and the
  // engine resets the estimator to the share's start rate: above the 1 Mbps link, below
  // the 2.5 Mbps one.
  for (double link : {1e6, 2.5e6}) {
    Scenario s;
    s.name = "share-start";
    s.capacity = {{sec(0), link}};
    s.duration = sec(60);
    s.buffer = ms(300);
    s.phases = {sec(0), sec(30), sec(32), sec(40)};
    s.actions = {{sec(30), [](Estimator& e) { e.Reset(kShareStart); }}};
    out.push_back(s);
  }
  return out;
}

std::vector<Scenario> ScenariosNamed(const std::string& name) {
  std::vector<Scenario> out;
  // The loop keeps the returned vector alive, so its elements can be moved out.
  for (Scenario& s : Scenarios()) {
    if (s.name == name) out.push_back(std::move(s));
  }
  return out;
}

namespace {

std::string Ms(Duration d) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", Millis(d));
  return b;
}

}  // namespace

void PrintTable(std::ostream& out, const Run& run) {
  const Scenario& s = run.scenario;
  // snprintf cuts a line that is too long, so a long scenario name shortens the output and does
  // not overrun the buffer.
  char line[256];
  std::snprintf(line, sizeof line, "%s: one-way %s ms, buffer %s ms, loss %.1f %%, reorder %.1f %% by %s ms\n",
                s.name.c_str(), Ms(s.oneWay).c_str(), Ms(s.buffer).c_str(), 100 * s.loss, 100 * s.reorder,
                Ms(s.reorderBy).c_str());
  out << line;
  out << "  phase        capacity   util   q50 ms   q95 ms  pacer95 ms  loss %  converge s  target kbps\n";
  for (const Phase& p : run.phases) {
    std::string conv = p.converge ? Ms(*p.converge) : "-";
    if (p.converge) std::snprintf(line, sizeof line, "%.1f", Seconds(*p.converge));
    if (p.converge) conv = line;
    char range[32];
    std::snprintf(range, sizeof range, "%g-%g s", Seconds(p.from), Seconds(p.to));
    std::snprintf(line, sizeof line, "  %-11s %5.0f kbps  %5.2f  %7s  %7s  %10s  %6.2f  %10s  %11.0f\n", range,
                  p.capacity / 1000, p.utilisation, Ms(p.q50).c_str(), Ms(p.q95).c_str(), Ms(p.pacer95).c_str(),
                  100 * p.loss, conv.c_str(), p.meanTarget / 1000);
    out << line;
  }
  std::snprintf(line, sizeof line, "  ceiling learned: %s; feedback packets: %lld (%lld bytes)\n",
                run.ceilingLearned ? (Ms(*run.ceilingLearned) + " ms").c_str() : "never",
                static_cast<long long>(run.feedbacks), static_cast<long long>(run.feedbackBytes));
  out << line;
}

void PrintTrace(std::ostream& out, const Run& run) {
  out << "t_s,capacity_kbps,target_kbps,acked_kbps,ceiling_kbps,link_queue_ms,pacer_ms,delay_kbps,loss_kbps,"
         "usage,loss\n";
  char line[200];
  for (const Sample& s : run.samples) {
    // The values must follow the column order of the header above. Integer rates are cut to whole
    // kbps (1,999,999 prints 1999), while the capacity is rounded.
    std::snprintf(line, sizeof line, "%.1f,%.0f,%lld,%lld,%lld,%.1f,%.1f,%lld,%lld,%s,%.3f\n", Seconds(s.t),
                  s.capacity / 1000, static_cast<long long>(s.target / 1000),
                  static_cast<long long>(s.acked / 1000), static_cast<long long>(s.ceiling / 1000),
                  Millis(s.linkQueue), Millis(s.pacerDelay), static_cast<long long>(s.delayTarget / 1000),
                  static_cast<long long>(s.lossTarget / 1000), s.usage.c_str(), s.loss);
    out << line;
  }
}

}  // namespace orvy::bwe::sim
