// Forward error correction for video: a systematic Cauchy Reed–Solomon erasure code over
// GF(2^8). The sender groups the RTP packets of its stream and sends up to 64 parity
// packets per group in the same SSRC and sequence space (Encoder); a receiver that lost
// no more media packets of a group than it got parity packets rebuilds them (Decoder).
//
//   sender:  Add each sent packet; when Due(...) or Full(), send Flush(Count(held, loss))
//            as packets of the parity payload type, numbered right after the group.
//   viewer:  parity payload type → Parity(seq, payload); other non-empty packets →
//            Media(packet); both may answer rebuilt packets. Kind(seq) tells a frame
//            assembler which gaps are parity positions.
#pragma once

#include "internal/fec/decoder.h"
#include "internal/fec/encoder.h"
#include "internal/fec/level.h"
#include "internal/fec/packet.h"
#include "internal/fec/rate.h"
