/*
 * Converts between candidate text and libnice's candidate objects. ParseRemoteCandidate bounds and
 * normalises the text, lets libnice parse it, then filters the result by component, transport and
 * address. CheckRemoteAddress does the address part and sends IPv4, plain or mapped into IPv6,
 * through the same range checks. FormatLocalCandidate goes the other way.
 */
#include "rtc/ice_candidate.h"

#include <netinet/in.h>

#include <cstring>

#include "common/text.h"

namespace orvy::rtc {

namespace {

Status CheckIPv4(uint32_t a, bool allow_loopback) {
  if ((a >> 24) == 0) return Error("unspecified address");
  if ((a >> 28) == 0xE) return Error("multicast address");
  if (a == 0xFFFFFFFFu) return Error("broadcast address");
  if ((a >> 28) == 0xF) return Error("reserved address");
  if ((a >> 24) == 127 && !allow_loopback) return Error("loopback address");
  return Ok();
}

}  // namespace

Status CheckRemoteAddress(const sockaddr* address, bool allow_loopback) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (ntohs(in->sin_port) == 0) return Error("no port");
    return CheckIPv4(ntohl(in->sin_addr.s_addr), allow_loopback);
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (ntohs(in6->sin6_port) == 0) return Error("no port");
    const in6_addr& a = in6->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      uint32_t v4;
      std::memcpy(&v4, &a.s6_addr[12], 4);
      return CheckIPv4(ntohl(v4), allow_loopback);
    }
    if (IN6_IS_ADDR_UNSPECIFIED(&a)) return Error("unspecified address");
    if (IN6_IS_ADDR_MULTICAST(&a)) return Error("multicast address");
    if (IN6_IS_ADDR_LOOPBACK(&a) && !allow_loopback) return Error("loopback address");
    return Ok();
  }
  return Error("not an IP address");
}

Result<CandidatePtr> ParseRemoteCandidate(NiceAgent* agent, guint stream_id, std::string_view text,
                                          bool allow_loopback) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.size() > kMaxCandidateText) return Error("remote candidate: too long");
  // The parser gets a C string, which ends at the first NUL, so it would see only part of such a
  // text.
  if (trimmed.find('\0') != std::string_view::npos) return Error("remote candidate: not text");
  if (trimmed.starts_with("a=")) trimmed.remove_prefix(2);
  if (!trimmed.starts_with("candidate:")) {
    return Error("remote candidate " + Quote(trimmed) + ": not a candidate line");
  }
  std::string line = "a=" + std::string(trimmed);
  CandidatePtr candidate(nice_agent_parse_remote_candidate_sdp(agent, stream_id, line.c_str()));
  if (!candidate) return Error("remote candidate " + Quote(trimmed) + ": does not parse");
  // This comes before the transport and address checks, so a candidate of another component is
  // skipped even where those would refuse it.
  if (candidate->component_id != 1) return CandidatePtr();
  if (candidate->transport != NICE_CANDIDATE_TRANSPORT_UDP) {
    return Error("remote candidate " + Quote(trimmed) + ": not UDP");
  }
  Status usable = CheckRemoteAddress(&candidate->addr.s.addr, allow_loopback);
  if (!usable.ok()) return Wrap("remote candidate " + Quote(trimmed), usable.error());
  return candidate;
}

std::string FormatLocalCandidate(NiceAgent* agent, NiceCandidate* candidate) {
  // The string is ours to free. A null result becomes an empty line, and g_free accepts null.
  gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, candidate);
  std::string line = sdp ? sdp : "";
  g_free(sdp);
  if (line.starts_with("a=")) line.erase(0, 2);
  return line;
}

}  // namespace orvy::rtc
