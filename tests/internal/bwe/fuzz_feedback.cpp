// Feeds hostile transport-wide feedback, interleaved with sent packets and clock jumps,
// through the sent-packet history and every estimator piece that consumes its results,
// under ASan/UBSan: no crash, no undefined float-to-integer conversion, targets within
// their bounds.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_reader.h"
#include "internal/bwe/acked_rate.h"
#include "internal/bwe/ceiling_hold.h"
#include "internal/bwe/history.h"
#include "internal/bwe/inter_arrival.h"
#include "internal/bwe/numeric.h"
#include "internal/bwe/overflow_watch.h"
#include "internal/bwe/queue_watch.h"
#include "internal/bwe/trendline.h"
#include "rtc/twcc.h"

using namespace orvy::bwe;

// Each input byte picks one of four steps, modulo 4: record a sent packet, take a feedback, jump
// the clock, or reset or stale the rate control. All state is local, so a run depends on its input
// alone, and the bounds are checked after each feedback that parses.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzReader in{data, size};
  constexpr double kMin = 250'000, kMax = 64'000'000;
  History hist;
  InterArrival arrivals;
  Trendline trend;
  RateControl rate(kMin, kMax, 6'000'000);
  LossControl loss(kMin, kMax, 6'000'000);
  AckedRate acked, recent(std::chrono::milliseconds(250));
  OverflowWatch overflow;
  QueueWatch queue;
  CeilingHold hold;
  // Starting at 1000 s keeps the clock clear of the zero time that overuse holds until the first
  // overuse.
  LocalTime now(std::chrono::seconds(1000));
  LocalTime overuse{};
  Usage usage = Usage::normal;
  History::Match m;

  while (in.n > 0) {
    switch (in.u8() % 4) {
      case 0:
        hist.onSent(in.u16(), now, in.u8() * 8, in.u8() & 1, 0);
        now += std::chrono::microseconds(in.u8() * 100);
        break;
      case 1: {
        // Rounded down to whole 32-bit words so the header's length field matches the body: with
        // 23 bytes left, at most 20 are taken and the field is 5. The largest, 252, gives 63 and
        // fits its byte.
        size_t len = std::min<size_t>(in.u8(), in.n) & ~size_t{3};
        std::vector<uint8_t> pkt = {0x8F, 205, 0, uint8_t(len / 4)};
        pkt.insert(pkt.end(), in.p, in.p + len);
        in.p += len;
        in.n -= len;
        auto fb = orvy::rtc::TwccFeedback::Parse(pkt);
        if (!fb.ok()) break;
        hist.onFeedback(*fb, now, m);
        std::vector<PacketResult> got;
        for (const PacketResult& r : m.results) {
          if (r.received) got.push_back(r);
        }
        // Runs before the sort, so it sees packets in the order of the match results, not of
        // arrival.
        queue.watch(got, now);
        std::stable_sort(got.begin(), got.end(),
                         [](const PacketResult& a, const PacketResult& b) { return a.arrival < b.arrival; });
        for (const PacketResult& r : got) {
          acked.add(r.arrival, r.size);
          recent.add(r.arrival, r.size);
          if (auto d = arrivals.add(r.sent, r.arrival, r.size)) {
            usage = trend.update(d->send, d->arrival, r.arrival);
            if (usage == Usage::overuse) overuse = now;
          }
        }
        // While usage is overuse, the rate is updated only when timeToReduce allows it. usage
        // outlives the feedback, so one that yields no new delta reuses the last verdict.
        if (!got.empty() && (usage != Usage::overuse || rate.timeToReduce(now))) {
          rate.update(usage, now, acked.rate(), acked.rate());
        }
        bool overflowed = false;
        // Zero is possible even with results, as when they are all retransmissions.
        if (m.reported > 0) {
          LocalTime mark = overflow.at();
          LocalTime drop = loss.lastDrop();
          overflow.add(m.reported, m.lost, m.recovered, overuse, now);
          loss.add(m.reported, m.lost, m.recovered, now, rate.rtt(), rate.target());
          overflowed = overflow.at() != mark || loss.lastDrop() != drop;
        }
        CeilingHold::Input h{overflowed, now, acked.rate(), recent.carried(), queue.queue(),
                             queue.queueAt(), overuse, rate.rtt()};
        hold.holdUnderCeiling(h, rate, loss);
        // The cap is lifted to kMin first: a cap of 100'000 counts as 250'000 and cannot fail the
        // check below.
        double target = std::min({rate.target(), loss.target(), std::max(hold.ceiling().cap(), kMin)});
        // Written as a negation so that NaN, which fails both comparisons, aborts too.
        if (!(target >= kMin && target <= kMax)) std::abort();
        (void)TruncBps32(target);
        (void)TruncBps32(rate.link().upper(now));
        (void)Trunc64(trend.threshold());
        if (trend.threshold() < 6 || trend.threshold() > 600) std::abort();
        break;
      }
      case 2:
        now += std::chrono::milliseconds(in.u16());
        break;
      default:
        // Spans 0 to 65'535'000, so resets fall outside both kMin and kMax.
        if (in.u8() & 1) rate.reset(in.u16() * 1000.0, now);
        else rate.stale(now, rate.target());
        break;
    }
  }
  return 0;
}
