"""aiortc's parsers read our RTP and RTCP with the values we wrote. aiortc has no
transport-wide feedback parser (tshark checks that one); every other RTCP packet of ours
but the goodbye (aiortc drops its reason) is also re-serialised by aiortc to the very
bytes we sent."""
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rtcwire
from rtcwire import check
from aiortc.rtcrtpparameters import RTCRtpHeaderExtensionParameters, RTCRtpParameters
from aiortc.rtp import (HeaderExtensionsMap, RtcpByePacket, RtcpPacket, RtcpPsfbPacket, RtcpRrPacket,
                        RtcpRtpfbPacket, RtcpSdesPacket, RtcpSrPacket, RtpPacket, unpack_remb_fci)


def main():
    with tempfile.TemporaryDirectory(prefix="rtc-aiortc-") as work:
        path = os.path.join(work, "wire.bin")
        desc = json.loads(rtcwire.run_tool("samples", path))
        records = rtcwire.read_records(path)

        extensions = HeaderExtensionsMap()
        extensions.configure(RTCRtpParameters(headerExtensions=[
            RTCRtpHeaderExtensionParameters(
                id=3, uri="http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"),
            RTCRtpHeaderExtensionParameters(id=4, uri="urn:ietf:params:rtp-hdrext:sdes:mid"),
            RTCRtpHeaderExtensionParameters(id=20, uri="urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id"),
        ]))
        for n, ((kind, data), d) in enumerate(zip(records, desc), 1):
            where = f"datagram {n}"
            if kind == "P":
                p = RtpPacket.parse(data, extensions)
                check(p.sequence_number == d["seq"] and p.timestamp == d["ts"] and p.ssrc == d["ssrc"], where)
                check(p.payload_type == d["pt"] and bool(p.marker) == d["marker"], f"{where}: pt/marker")
                check(p.csrc == d["csrcs"], f"{where}: csrcs")
                check(len(p.payload) == d["payload_len"], f"{where}: payload length")
                check(p.padding_size == d["padding"], f"{where}: padding")
                if n == 1:
                    check(p.extensions.transport_sequence_number == 0x0102, f"{where}: transport-wide sequence")
                    check(p.extensions.mid == "0", f"{where}: mid")
                if n == 2:
                    check(p.extensions.rtp_stream_id == "\x07\x08\x09", f"{where}: two-byte extension")
                continue
            if d.get("fmt") == 15 and d["types"] == [205]:
                continue  # transport-wide feedback: tshark's
            packets = RtcpPacket.parse(data)
            check(len(packets) == len(d["types"]), f"{where}: {len(packets)} packets")
            if d["types"] != [203]:  # aiortc keeps no goodbye reason
                check(b"".join(bytes(p) for p in packets) == data, f"{where}: aiortc writes different bytes")
            first = packets[0]
            if isinstance(first, RtcpSrPacket):
                check(first.ssrc == d["sr_ssrc"] and first.sender_info.packet_count == d["packets"], where)
                check(first.sender_info.octet_count == d["octets"], f"{where}: octets")
                r = first.reports[0]
                check((r.ssrc, r.fraction_lost, r.packets_lost) == (d["block_ssrc"], d["fraction"], d["lost"]),
                      f"{where}: report block")
                sdes = packets[1]
                check(isinstance(sdes, RtcpSdesPacket), f"{where}: sdes")
                check(sdes.chunks[0].items[0][1] == d["cname"].encode(), f"{where}: cname")
            elif isinstance(first, RtcpRrPacket):
                check([r.fraction_lost for r in first.reports] == d["fractions"], f"{where}: fractions")
                check([r.packets_lost for r in first.reports] == d["lost"], f"{where}: lost")
                check([r.highest_sequence for r in first.reports] == d["highest"], f"{where}: highest")
                check([r.jitter for r in first.reports] == d["jitter"], f"{where}: jitter")
            elif isinstance(first, RtcpRtpfbPacket):
                check(first.fmt == 1 and first.media_ssrc == d["media"], f"{where}: nack header")
                check(sorted(first.lost) == sorted(d["lost"]), f"{where}: nack {first.lost}")
            elif isinstance(first, RtcpPsfbPacket) and d["types"] == [206, 206]:
                check(first.fmt == 1 and first.media_ssrc == d["media"], f"{where}: pli")
                remb = packets[1]
                check(remb.fmt == 15, f"{where}: remb format")
                bitrate, ssrcs = unpack_remb_fci(remb.fci)
                check(bitrate == d["remb"] and ssrcs == d["remb_ssrcs"], f"{where}: remb {bitrate} {ssrcs}")
            elif isinstance(first, RtcpPsfbPacket):
                check(first.fmt == 4 and int.from_bytes(first.fci[:4], "big") == d["fir_ssrc"], f"{where}: fir")
                check(first.fci[4] == d["fir_seq"], f"{where}: fir sequence")
            elif isinstance(first, RtcpByePacket):
                check(first.sources == d["sources"], f"{where}: bye sources")
            else:
                check(False, f"{where}: unexpected {first!r}")
        print(f"aiortc read {len(records)} datagrams of ours")


main()
