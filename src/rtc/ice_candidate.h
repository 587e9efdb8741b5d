// Candidate strings between the gateway ("candidate:…", as the WebRTC standard's
// candidate-init carries them) and libnice (whose parser wants the SDP line, "a=…").
//
// Remote candidates steer where we send: a candidate is taken only when it is UDP on a
// unicast address with a port. Multicast, broadcast, reserved and unspecified addresses
// are refused; loopback only behind the test switch.
#pragma once

#include <nice/agent.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvy::rtc {

inline constexpr size_t kMaxCandidateText = 1024;

struct CandidateFree {
  void operator()(NiceCandidate* c) const { nice_candidate_free(c); }
};
using CandidatePtr = std::unique_ptr<NiceCandidate, CandidateFree>;

// Whether a remote candidate's address may be used; the error names why not.
Status CheckRemoteAddress(const sockaddr* address, bool allow_loopback);

// Parses one remote candidate for the stream: "candidate:…" or "a=candidate:…", white
// space around it ignored. Answers null (and no error) for a candidate of another
// component than 1: with RTP/RTCP multiplexing only component 1 carries anything.
Result<CandidatePtr> ParseRemoteCandidate(NiceAgent* agent, guint stream_id, std::string_view text,
                                          bool allow_loopback);

// A local candidate as the gateway carries it: "candidate:…".
std::string FormatLocalCandidate(NiceAgent* agent, NiceCandidate* candidate);

}  // namespace orvy::rtc
