// Clear ranges of H.264 access units. A sealed access unit must come out of the RTP
// packetiser and depacketiser byte for byte, so before sealing it is normalised to the
// form the depacketiser rebuilds (every NAL unit behind 00 00 00 01, no access-unit
// delimiters or filler), and its start codes, NAL headers, parameter sets and slice
// headers through pic_parameter_set_id stay clear for the packetiser and the receiver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvy::media {

// A run of bytes of a frame that stays clear, counted from the start of the frame.
struct FrameRange {
  size_t off = 0;
  size_t n = 0;

  bool operator==(const FrameRange&) const = default;
};

// The NAL units of an Annex B byte string, without start codes, as views into it. Bytes
// before the first start code are dropped; units may be empty.
std::vector<std::span<const uint8_t>> SplitNALs(std::span<const uint8_t> annexb);

// Every non-empty NAL unit in order behind 00 00 00 01, access-unit delimiters (type 9)
// and filler data (type 12) left out. Input without any start code gives nothing.
std::vector<uint8_t> NormalizeH264(std::span<const uint8_t> au);

// The clear ranges of a normalised access unit: ascending, never adjoining or overlapping,
// each beginning with a start code.
std::vector<FrameRange> H264Clear(std::span<const uint8_t> normalized);

// The bytes after the NAL header byte of a slice up to and including the one holding the
// last bit of pic_parameter_set_id (emulation-prevention bytes counted); 0 when the
// first three numbers of the slice header cannot be read.
size_t SliceHeaderBytes(std::span<const uint8_t> nal);

// What sealing needs of an access unit, in one pass over it: NormalizeH264, H264Clear
// of that and AllowedStartCodes of both.
struct PreparedH264 {
  std::vector<uint8_t> normalized;
  std::vector<FrameRange> ranges;
  std::vector<size_t> start_codes;
};
PreparedH264 PrepareH264(std::span<const uint8_t> au);
// The same into out, reusing its buffers.
void PrepareH264(std::span<const uint8_t> au, PreparedH264& out);
// NormalizeH264 into body (its old contents replaced, its room kept) and H264Clear of it
// into ranges, in one pass: sealing normalises straight into the buffer it sends.
void NormalizeInto(std::span<const uint8_t> au, std::vector<uint8_t>& body,
                   std::vector<FrameRange>& ranges);

// The positions (ascending) of the 00 00 01 inside every 00 00 00 01 that lies wholly
// inside one of the ranges: the only places a start code may appear in the sealed frame.
std::vector<size_t> AllowedStartCodes(std::span<const uint8_t> frame,
                                      std::span<const FrameRange> ranges);

// True when every occurrence of 00 00 01 in the frame (overlapping ones included) starts
// at one of the allowed positions (ascending).
bool StartCodesOnly(std::span<const uint8_t> frame, std::span<const size_t> allowed);

// StartCodesOnly for a sealed access unit whose body was normalised with these clear
// ranges, looking only where a start code can appear. The clear bytes of a normalised
// unit hold 00 00 01 only inside its start codes, which are allowed, so the check needs
// only the occurrences that touch an encrypted byte or the trailer.
bool OnlyClearStartCodes(std::span<const uint8_t> sealed, std::span<const FrameRange> ranges);

}  // namespace orvy::media
