"""tshark dissects our RTP and RTCP, sent as plain UDP in a pcap, without a malformed
packet and with the field values we wrote."""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rtcwire
from rtcwire import check

FIELDS = [
    "_ws.malformed", "_ws.expert.severity",
    "rtp.seq", "rtp.timestamp", "rtp.ssrc", "rtp.p_type", "rtp.marker", "rtp.csrc.item",
    "rtp.ext.profile", "rtp.ext.rfc5285.id", "rtp.ext.rfc5285.len", "rtp.padding.count",
    "rtcp.pt", "rtcp.senderssrc", "rtcp.sender.packetcount", "rtcp.sender.octetcount",
    "rtcp.ssrc.identifier", "rtcp.ssrc.fraction", "rtcp.ssrc.cum_nr", "rtcp.ssrc.ext_high", "rtcp.ssrc.jitter",
    "rtcp.sdes.text", "rtcp.rtpfb.fmt", "rtcp.psfb.fmt",
    "rtcp.rtpfb.transportcc.baseseq", "rtcp.rtpfb.transportcc.statuscount",
    "rtcp.rtpfb.transportcc.reftime", "rtcp.rtpfb.transportcc.pktcount", "rtcp.rtpfb.transportcc.recv_delta",
    "rtcp.rtpfb.nack_pid", "rtcp.rtpfb.nack_blp",
    "rtcp.psfb.remb.fci.br_mantissa", "rtcp.psfb.remb.fci.br_exp", "rtcp.psfb.remb.fci.ssrc",
    "rtcp.psfb.fir.fci.ssrc", "rtcp.psfb.fir.fci.csn", "rtcp.bye_reason_not_padded",
]


def ints(text):
    return [int(v, 0) for v in text.split(",")] if text else []


def signed16(v):
    return v - 0x10000 if v >= 0x8000 else v


def main():
    with tempfile.TemporaryDirectory(prefix="rtc-tshark-") as work:
        packets = os.path.join(work, "wire.bin")
        desc = json.loads(rtcwire.run_tool("samples", packets))
        records = rtcwire.read_records(packets)
        check(len(records) == len(desc), "one description per datagram")
        pcap = os.path.join(work, "wire.pcap")
        rtcwire.write_pcap(pcap, records, 5004, 5005)

        cmd = ["tshark", "-r", pcap, "-d", "udp.port==5004,rtp", "-d", "udp.port==5005,rtcp",
               "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=,", "-E", "separator=|"]
        for f in FIELDS:
            cmd += ["-e", f]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        rows = [dict(zip(FIELDS, line.split("|"))) for line in out.splitlines()]
        check(len(rows) == len(records), f"tshark read {len(rows)} of {len(records)} frames")

        for n, (row, d) in enumerate(zip(rows, desc), 1):
            where = f"frame {n}"
            check(row["_ws.malformed"] == "", f"{where}: malformed")
            check("error" not in row["_ws.expert.severity"].lower() and "8388608" not in row["_ws.expert.severity"],
                  f"{where}: expert error {row['_ws.expert.severity']}")
            if d["kind"] == "rtp":
                check(int(row["rtp.seq"]) == d["seq"], f"{where}: sequence")
                check(int(row["rtp.timestamp"]) == d["ts"], f"{where}: timestamp")
                check(int(row["rtp.ssrc"], 0) == d["ssrc"], f"{where}: ssrc")
                check(int(row["rtp.p_type"]) == d["pt"], f"{where}: payload type")
                check(row["rtp.marker"] in (("1", "True") if d["marker"] else ("0", "False")), f"{where}: marker")
                check(ints(row["rtp.csrc.item"]) == d["csrcs"], f"{where}: csrcs")
                if d["ext"]:
                    check(int(row["rtp.ext.profile"], 0) == d["profile"], f"{where}: extension profile")
                    check(ints(row["rtp.ext.rfc5285.id"]) == [e["id"] for e in d["ext"]], f"{where}: extension ids")
                    check(ints(row["rtp.ext.rfc5285.len"]) == [e["len"] for e in d["ext"]], f"{where}: extension lengths")
                if d["padding"]:
                    check(int(row["rtp.padding.count"]) == d["padding"], f"{where}: padding")
                continue
            check(ints(row["rtcp.pt"]) == d["types"], f"{where}: packet types {row['rtcp.pt']}")
            if d["types"] == [200, 202]:
                check(int(row["rtcp.senderssrc"].split(",")[0], 0) == d["sr_ssrc"], f"{where}: sender ssrc")
                check(int(row["rtcp.sender.packetcount"]) == d["packets"], f"{where}: packet count")
                check(int(row["rtcp.sender.octetcount"]) == d["octets"], f"{where}: octet count")
                check(ints(row["rtcp.ssrc.identifier"])[0] == d["block_ssrc"], f"{where}: report block ssrc")
                check(int(row["rtcp.ssrc.fraction"]) == d["fraction"], f"{where}: fraction lost")
                check(int(row["rtcp.ssrc.cum_nr"]) == d["lost"], f"{where}: cumulative lost")
                check(row["rtcp.sdes.text"] == d["cname"], f"{where}: cname")
            elif d["types"] == [201]:
                check(ints(row["rtcp.ssrc.fraction"]) == d["fractions"], f"{where}: fractions")
                check(ints(row["rtcp.ssrc.cum_nr"]) == d["lost"], f"{where}: cumulative lost")
                check(ints(row["rtcp.ssrc.ext_high"]) == d["highest"], f"{where}: highest sequence")
                check(ints(row["rtcp.ssrc.jitter"]) == d["jitter"], f"{where}: jitter")
            elif d["types"] == [205] and d["fmt"] == 15:
                check(int(row["rtcp.rtpfb.transportcc.baseseq"]) == d["base"], f"{where}: base sequence")
                check(int(row["rtcp.rtpfb.transportcc.statuscount"]) == d["count"], f"{where}: status count")
                check(int(row["rtcp.rtpfb.transportcc.reftime"]) == d["ref"], f"{where}: reference time")
                check(int(row["rtcp.rtpfb.transportcc.pktcount"]) == d["fb_count"], f"{where}: feedback count")
                # tshark shows each delta as its wire bytes: "0x04" small, "0xfff8" large (signed).
                raw = row["rtcp.rtpfb.transportcc.recv_delta"].split(",")
                got = [(signed16(int(v, 16)) if len(v) == 6 else int(v, 16)) * 250 for v in raw]
                check(got == d["deltas_us"], f"{where}: deltas {got} != {d['deltas_us']}")
            elif d["types"] == [205] and d["fmt"] == 1:
                lost = ints(row["rtcp.rtpfb.nack_pid"])
                check(set(lost) == set(d["lost"]), f"{where}: nack {lost}")
            elif d["types"] == [206, 206]:
                m, e = int(row["rtcp.psfb.remb.fci.br_mantissa"]), int(row["rtcp.psfb.remb.fci.br_exp"])
                check(m << e == d["remb"], f"{where}: remb bitrate {m << e}")
                check(ints(row["rtcp.psfb.remb.fci.ssrc"]) == d["remb_ssrcs"], f"{where}: remb ssrcs")
                check(ints(row["rtcp.psfb.fmt"]) == [1, 15], f"{where}: pli and remb formats")
            elif d["types"] == [206]:
                check(ints(row["rtcp.psfb.fir.fci.ssrc"]) == [d["fir_ssrc"]], f"{where}: fir ssrc")
                check(ints(row["rtcp.psfb.fir.fci.csn"]) == [d["fir_seq"]], f"{where}: fir sequence")
            elif d["types"] == [203]:
                check(row["rtcp.bye_reason_not_padded"] in ("", "0", "False"), f"{where}: bye padding")
        print(f"tshark read {len(rows)} datagrams of ours cleanly")


main()
