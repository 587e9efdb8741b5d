// The quality loop of one capture run: every 50 ms it may act (every 250 ms, or at once on
// a sudden drop of the estimate): it turns the estimate into a budget, keeps room for
// parity and the lower layers, lets the ladder pick the top's rung and bitrate, switches
// the top on or off, hands the spare to the lower layers, tells the service the layers, and
// writes the share's log and report lines in that order.
#include <cstdio>

#include "internal/fec/level.h"
#include "media/share/share_side.h"
#include "media/share/share_timers.h"

namespace orvy::media {

namespace {

using namespace std::chrono_literals;

using share::Stats;

// The estimator stamps its times on a clock of its own (the wall clock's reading at its
// start, moved on by the steady clock), not the engine's: the loss levels run on the
// estimator's clock and are read at the snapshot's own time. A zero time stays "never".
fec::Level::Clock::time_point OnEstimatorClock(bwe::LocalTime t) {
  return fec::Level::Clock::time_point{} +
         std::chrono::duration_cast<fec::Level::Clock::duration>(t.time_since_epoch());
}

long long KbpsOf(int64_t bps) { return static_cast<long long>(bps / 1000); }

}  // namespace

void ShareSession::rateLoop(std::shared_ptr<CaptureRun> capture, std::shared_ptr<ShareRate> rate,
                            std::shared_ptr<LowerLayers> layers, ShareSenders senders,
                            std::shared_ptr<LayerFrames> frames, LoopHandle loop) {
  TimePoint last_at{};
  int64_t last_target = 0;
  int64_t last_ceiling = 0;
  bool last_test = false;
  int64_t top_applied = 0;
  TimePoint logged_at{};
  ShareCuts cuts;
  fec::Level random_loss, all_loss;
  while (!senders.empty() && loop.stop->wait(s_, kTick) && !s_.closed()) {
    std::optional<std::vector<bool>> wanted;
    int share_max = 1;
    std::shared_ptr<ShareLog> share_log;
    {
      std::lock_guard lock(s_.mu());
      wanted = s_.fields().layer_wanted;
      share_max = s_.fields().share_max;
      share_log = share_log_;
    }
    const Duration every = s_.qualityEvery();
    const bwe::Snapshot est = s_.estimate().value_or(bwe::Snapshot{});
    const TimePoint now = s_.now();

    const bool dropped = est.Target > 0 && est.Target < last_target * 85 / 100;
    if (last_at != TimePoint{} && now - last_at < 250ms && !dropped) continue;

    if (est.Ceiling != last_ceiling || est.CeilingTest != last_test) {
      if (est.Ceiling == 0) {
        log(share::Line("share: the uplink's ceiling of %lld kbps is forgotten (a try got past it, or the share started "
                   "again)",
                   KbpsOf(last_ceiling)));
      } else if (est.CeilingTest && !last_test) {
        log(share::Line("share: trying the uplink above its ceiling of %lld kbps", KbpsOf(est.Ceiling)));
      } else if (est.Ceiling == last_ceiling && !est.CeilingTest) {
        log(share::Line("share: the try above the uplink's ceiling of %lld kbps is over", KbpsOf(est.Ceiling)));
      } else {
        log(share::Line("share: the uplink overflowed at %lld kbps; the estimate stays under it", KbpsOf(est.Ceiling)));
      }
      last_ceiling = est.Ceiling;
      last_test = est.CeilingTest;
    }

    const MeterReading m = senders[0]->Measured(now);
    if (ShareRate::Resize r = rate->resized(m, now); r.changed) {
      log(share::Line("share: the picture is %dx%d now; laying out its ladder and layers again", r.width, r.height));
      layers->stopAll(*capture, senders);
      rate->relearn(r.width, r.height);
      layers->unplan();
    }
    const int slots = std::min(share_max, static_cast<int>(senders.size()));
    if (ShareRate::Full full = rate->full(); !layers->planned() && full.known) {
      layers->plan(full.width, full.height, rate->userFPS());
      for (const LowerLayers::Lower& l : layers->low()) {
        log(share::Line("share: a layer of %dx%d at %d fps below the top", l.width, l.spec.height, l.spec.fps));
      }
    }
    // Without an estimator (no snapshot time) no loss is known.
    double random_level = 0, all_level = 0;
    if (bwe::IsSet(est.At)) {
      const auto loss_at = OnEstimatorClock(est.LossAt);
      const bool overused = bwe::IsSet(est.Overuse) && est.At - est.Overuse <= 1s;
      if (est.Loss <= 0.1 && !overused) random_loss.Add(loss_at, est.Loss);
      all_loss.Add(loss_at, est.Loss);
      random_level = random_loss.Get(OnEstimatorClock(est.At));
      all_level = all_loss.Get(OnEstimatorClock(est.At));
    }
    for (const auto& s : senders) s->SetLoss(random_level, all_level);

    const double reserve = ParityReserve(*senders[0]->track(), random_level);
    double gross = static_cast<double>(est.Target < 1 ? 64'000'000 : est.Target) / (1 + reserve);
    for (const auto& s : senders) gross -= static_cast<double>(s->KeyParityRate(now));
    const int64_t budget = std::max<int64_t>(static_cast<int64_t>(gross), ShareRate::kFloorBps);

    const int top_fps = rate->current().rung.fps;
    layers->needs(senders, budget, now, top_fps);
    layers->control(*capture, senders, *frames, wanted, slots, est.State == "increase", now);
    // The top holds only while a lower layer goes out in its place: set after the layers'
    // control, so that a layer stopped now frees the top in the same step.
    if (layers->planned()) rate->setFloor(layers->floor(wanted, slots, *frames), now);
    const int64_t lower = layers->needs(senders, budget, now, top_fps);

    bwe::Snapshot top = est;
    if (est.Target > 0) top.Target = std::max<int64_t>(ShareRate::kFloorBps, budget - lower);

    const ShareRate::Tick t = rate->tick(m, now, top);
    if (t.rung) {
      const Rung& before = t.from;
      capture->setQuality(t.rung->height, t.rung->fps);
      log(share::Line("share: quality %s -> %s at %lld kbps (%s, %s; the picture was %dx%d at %.0f fps)",
                 before.text().c_str(), t.rung->text().c_str(), KbpsOf(t.bitrate), t.reason.c_str(), t.limit.c_str(),
                 m.width, m.height, static_cast<double>(m.fresh_fps)));
      s_.reportLine(1, "share.rung",
                    Json{{"from_height", before.height},
                         {"from_fps", before.fps},
                         {"to_height", t.rung->height},
                         {"to_fps", t.rung->fps},
                         {"target_kbps", t.bitrate / 1000},
                         {"limit", t.limit},
                         {"reason", t.reason}});
      if (share_log) share_log->stepped();
    }
    if (!t.hold.empty()) {
      log(share::Line("share: the top (%s) %s at %lld kbps of the %lld the uplink carries (%s)",
                 rate->current().rung.text().c_str(), t.hold.c_str(), KbpsOf(top.Target), KbpsOf(budget),
                 t.reason.c_str()));
    }
    if (t.apply) {
      capture->setBitrate(0, static_cast<int>(t.bitrate));
      if (t.rung || logged_at == TimePoint{} || now - logged_at >= 1s) {
        logged_at = now;
        const std::string rtt = DurationText(std::chrono::round<std::chrono::milliseconds>(est.RTT));
        log(share::Line("share: bitrate %lld kbps (%s; estimate %lld kbps, acked %lld kbps, rtt %s, loss %.1f%%, %s; "
                   "encoder %lld kbps at %.0f fps, %dx%d)",
                   KbpsOf(t.bitrate), t.limit.c_str(), KbpsOf(est.Target), KbpsOf(est.Acked), rtt.c_str(), est.Loss * 100,
                   est.Usage.c_str(), KbpsOf(m.bits_per_second), static_cast<double>(m.fresh_fps), m.width,
                   m.height));
      }
      if (std::optional<Json> cut = cuts.changed(top_applied, t.bitrate, t.limit, est, now)) {
        s_.reportLine(2, "share.cut", *cut);
      }
      top_applied = t.bitrate;
    }

    bool top_on = false, ask_key = false;
    {
      std::lock_guard lock(s_.mu());
      const std::optional<std::vector<bool>>& w = s_.fields().layer_wanted;
      const bool wanted_top = !w || (!w->empty() && w->front());
      top_on = wanted_top && !rate->onHold();
      const bool sending = senders[0]->Sending();
      ask_key = top_on && !sending;
      if (sending != top_on) senders[0]->SetSending(top_on);
    }
    if (ask_key) s_.shareKeys(0).request();

    layers->topUp(*capture, budget - lower - (top_on ? top_applied : 0), now);
    const Rung picture = rate->picture();
    tellLayers(layers->told(picture.height, picture.fps, slots, now));

    if (share_log) {
      const ShareRate::Current cur = rate->current();
      if (std::optional<Json> stats =
              share_log->tick(t.bitrate, cur.limit, cur.rung.height, cur.rung.fps, now, est, Stats(m))) {
        s_.reportLine(1, "share.stats", *stats);
        if (layers->most() > 1) {
          std::vector<std::optional<LayerSender>> out;
          for (const auto& s : senders) out.push_back(LayerSender{s->Sending(), Stats(s->Measured(now))});
          s_.reportLine(1, "share.layers", shareLayersLine(layers->snapshot(), out, wanted, now));
        }
      }
      const LayerReader layer_reader = [&senders, now] {
        std::vector<std::pair<SharedOut, FrameStats>> out;
        for (const auto& s : senders) {
          SentTotals sent = s->SentSoFar();
          out.emplace_back(SharedOut{sent.bytes, sent.frames}, Stats(s->Measured(now)));
        }
        return out;
      };
      s_.countEvent("share_sampled", share_log->minute(now, rate->limitedBy(), every, layer_reader));
    }
    last_at = now;
    last_target = est.Target;
  }
  if (!senders.empty()) layers->stopAll(*capture, senders);
  loop.done->stop();
}

}  // namespace orvy::media
