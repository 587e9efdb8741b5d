#!/usr/bin/python3
"""Reference values from python3-aiortc's rate module (aiortc/rate.py), which implements
the published delay-based congestion control formulas: the over-use detector with its
adaptive threshold, and the AIMD rate controller's increase, decrease and link-capacity
arithmetic. The bandwidth estimator's tests compare their own results with these.

  aiortc_oracle.py aimd            JSON with increase, decrease and link-estimate cases
  aiortc_oracle.py detect FILE     FILE: one "offset send_delta_ms num_deltas now_ms" per
                                   line; prints "verdict threshold" per line
"""
import json
import math
import sys

from aiortc.rate import AimdRateControl, BandwidthUsage, OveruseDetector


def aimd():
    increase = []
    for bitrate in (250_000, 1_000_000, 2_345_678, 6_000_000, 40_000_000):
        for elapsed_ms in (0, 37, 250, 1000, 1800):
            for rtt_ms in (20, 200):
                # multiplicative (link unknown): the increment of one step
                rc = AimdRateControl()
                rc.current_bitrate = bitrate
                mult = rc._multiplicative_rate_increase(bitrate, 0, elapsed_ms)
                # additive (near the link's capacity)
                rc.rtt = rtt_ms
                per_second = rc._near_max_rate_increase()
                add = rc._additive_rate_increase(0, min(elapsed_ms, 1000))
                increase.append({"bitrate": bitrate, "elapsed_ms": elapsed_ms, "rtt_ms": rtt_ms,
                                 "mult": mult, "add": add, "add_per_second": per_second})

    decrease = []
    for bitrate, throughput in ((3_000_000, 2_000_000), (1_000_000, 900_000), (5_000_000, 5_000_000),
                                (800_000, 450_000)):
        rc = AimdRateControl()
        rc.set_estimate(bitrate, 0)
        new = rc.update(BandwidthUsage.OVERUSING, throughput, 100)
        decrease.append({"bitrate": bitrate, "throughput": throughput, "new": new,
                         "avg_kbps": rc.avg_max_bitrate_kbps, "var": rc.var_max_bitrate_kbps})

    # The link-capacity average over a run of decreases at moving throughputs.
    rc = AimdRateControl()
    throughputs = [2000, 2100, 1900, 2500, 1200, 3000, 800, 2000, 2000, 10]
    link = []
    for kbps in throughputs:
        rc._update_max_throughput_estimate(kbps)
        sigma = math.sqrt(rc.var_max_bitrate_kbps * rc.avg_max_bitrate_kbps)
        link.append({"kbps": kbps, "avg_kbps": rc.avg_max_bitrate_kbps, "var": rc.var_max_bitrate_kbps,
                     "lower_kbps": max(0.0, rc.avg_max_bitrate_kbps - 3 * sigma),
                     "upper_kbps": rc.avg_max_bitrate_kbps + 3 * sigma})
    json.dump({"increase": increase, "decrease": decrease, "link": link}, sys.stdout)


def detect(path):
    names = {BandwidthUsage.NORMAL: "normal", BandwidthUsage.OVERUSING: "overuse",
             BandwidthUsage.UNDERUSING: "underuse"}
    d = OveruseDetector()
    with open(path) as f:
        for line in f:
            offset, send_delta_ms, num, now_ms = line.split()
            v = d.detect(float(offset), float(send_delta_ms), int(num), int(now_ms))
            print(names[v], repr(d.threshold))


if __name__ == "__main__":
    if sys.argv[1] == "aimd":
        aimd()
    else:
        detect(sys.argv[2])
