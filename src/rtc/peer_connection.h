// PeerConnection: one WebRTC session with the media server, as the answering side. The
// server offers; we set its offer, add our tracks (each to the first free transceiver of
// its kind, in m-line order), answer, and trickle candidates both ways. Media runs over
// one bundled ICE/DTLS-SRTP transport through the connection's processing chain.
//
// Remote streams: the first packet of an SSRC we have not seen makes a remote track,
// routed to an m-line by its a=ssrc line, else by the MID header extension, else to the
// only receiving m-line of its payload type's kind; OnTrack then fires. RTX from the
// peer is unwrapped into the stream it repairs. A track ends when the server gives its
// m-line to another stream (a re-offer with other SSRCs, or a new SSRC on the m-line),
// and when the connection closes.
//
// Threads and locks: `mu_` guards the negotiation, the transceivers, the remote streams
// and the handlers; it is never held while a handler runs, while a packet travels the
// chain, or while the transport is called. Handlers run on the transport's thread (the
// GlibLoop) with no lock of the stack held, so they may call back into the connection.
// Received datagrams are handled as they arrive, on that thread. Writes of local tracks
// and WriteRtcp run on the caller's thread. Close is idempotent and safe from any
// thread, handlers included; it ends every ReadRtp and ReadRtcp, and once any call of it
// returns no handler runs (when called from a handler: once that handler returns).
//
// Connections, tracks, senders and receivers are shared: the application's threads may
// hold them after a close, and they fail or end cleanly then.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "rtc/connection_state.h"
#include "rtc/dtls_srtp_transport.h"
#include "rtc/interceptor_chain.h"
#include "rtc/media_registry.h"
#include "rtc/receive_log.h"
#include "rtc/receive_stats.h"
#include "rtc/rtp_transceiver.h"
#include "rtc/sdp_answer.h"
#include "rtc/track_local.h"

namespace orvy::rtc {

// A candidate as the gateway carries it (the WebRTC standard's RTCIceCandidateInit).
struct CandidateInit {
  std::string candidate;  // "candidate:…"; empty: the end of candidates
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  bool operator==(const CandidateInit&) const = default;
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  struct Options {
    std::shared_ptr<GlibLoop> loop;
    MediaRegistry registry;                     // what the answer may accept
    std::vector<InterceptorFactory> interceptors;  // the chain, innermost first
    IceTransport::Options ice;                  // test switches (addresses, loopback, tap)
    ChainClock clock;                           // default: the system clocks
  };

  using CandidateHandler = std::function<void(const std::optional<CandidateInit>& candidate)>;  // none: done
  using TrackHandler = std::function<void(std::shared_ptr<TrackRemote>, std::shared_ptr<RtpReceiver>)>;
  using StateHandler = std::function<void(PeerConnectionState)>;
  using IceStateHandler = std::function<void(IceState)>;

  // Gathers the host candidates, makes the DTLS certificate and builds the chain.
  static Result<std::shared_ptr<PeerConnection>> Create(Options options);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // The server's offer (each later offer on this connection too).
  Status SetRemoteDescription(std::string_view offer);
  // The answer to the current offer, with our tracks bound to their m-lines.
  Result<std::string> CreateAnswer();
  // Applies the answer CreateAnswer made (unchanged): starts the transport, binds the
  // local streams, and on the first answer begins trickling our candidates.
  Status SetLocalDescription(std::string_view answer);
  std::string LocalDescription() const;
  std::string RemoteDescription() const;
  Status AddIceCandidate(const CandidateInit& candidate);

  // Adds a local track: to the first free transceiver of its kind in m-line order, or,
  // with none free, to the first one a later offer brings.
  Result<std::shared_ptr<RtpSender>> AddTrack(std::shared_ptr<TrackLocal> track);
  std::vector<std::shared_ptr<RtpTransceiver>> GetTransceivers() const;
  std::vector<std::shared_ptr<RtpReceiver>> GetReceivers() const;
  std::vector<std::shared_ptr<RtpSender>> GetSenders() const;

  // Sends RTCP of the application's own (key-frame requests) as one datagram.
  Status WriteRtcp(std::span<const RtcpPacket> packets);

  void OnIceCandidate(CandidateHandler handler);
  void OnTrack(TrackHandler handler);
  void OnConnectionStateChange(StateHandler handler);
  void OnIceConnectionStateChange(IceStateHandler handler);

  PeerConnectionState ConnectionState() const;
  IceState IceConnectionState() const;
  // Receive statistics of an incoming stream; none for an SSRC not seen.
  std::optional<InboundStats> Inbound(uint32_t ssrc) const;
  // The round trip measured from the reports about our streams; none before one came.
  std::optional<std::chrono::microseconds> RoundTrip() const;
  std::optional<SrtpProfile> srtp_profile() const { return transport_->srtp_profile(); }
  // What came in on the secured transport so far, and what of it was dropped.
  DtlsSrtpTransport::Counts TransportCounts() const { return transport_->counts(); }

  Status Close();

 private:
  class TrackSink;
  class RtxSink;
  class RtcpSink;
  class RtpOut;
  class RtcpOut;

  struct RemoteStream {
    StreamInfo info;
    std::shared_ptr<RtpReader> reader;
    std::shared_ptr<TrackRemote> track;  // null for an RTX stream
    size_t transceiver = 0;
    uint32_t repairs = 0;                // RTX: the SSRC it repairs
    std::map<uint8_t, uint8_t> apt;      // RTX: its payload types -> the repaired ones
    // Media: the numbers that arrived, so that an RTX packet repeating one that came
    // (a bandwidth probe, a repair that crossed its original) is not counted twice.
    std::shared_ptr<ReceiveLog> arrived;
  };
  struct LocalStream {
    TrackBinding binding;
    StreamInfo info;
    std::shared_ptr<TrackLocal> track;
  };
  struct Route {
    size_t index = 0;
    bool rtx = false;
    uint32_t repairs = 0;  // RTX with a known primary SSRC
  };

  explicit PeerConnection(Options options);
  Status Init();

  // Transport handlers (loop thread).
  void OnCandidate(const std::string& candidate);
  void OnTransportState(std::optional<IceState> ice, std::optional<DtlsState> dtls, const std::optional<Error>& reason);
  void OnRtp(std::span<const uint8_t> datagram);
  void OnRtcp(std::span<const uint8_t> datagram);
  void OnRepaired(uint32_t ssrc, const RtpPacket& packet, SteadyTime arrival);
  void DispatchRtcp(std::span<const RtcpPacket> batch);

  // Under mu_.
  std::optional<Route> RouteLocked(const RtpPacket& packet) const;
  // `ended`: tracks of the m-line's earlier stream, for the caller to end once it has let
  // go of mu_ (as EndRemoteLocked).
  std::shared_ptr<RtpReader> AddRemoteLocked(const RtpPacket& packet, const Route& route,
                                             std::shared_ptr<TrackRemote>* made,
                                             std::vector<std::shared_ptr<TrackRemote>>& ended);
  // Forgets the streams of the m-line; their tracks go to `ended`, which the caller ends once
  // it has let go of mu_: a track's reader may run its last steps in the end.
  void EndRemoteLocked(size_t transceiver, std::vector<std::shared_ptr<TrackRemote>>& ended);
  void AssignPendingLocked();
  Status BindLocalLocked(RtpTransceiver& t, const NegotiatedMedia& media);
  uint32_t NewSsrcLocked();

  const Options options_;
  std::shared_ptr<DtlsSrtpTransport> transport_;  // fixed by Init
  std::unique_ptr<InterceptorChain> chain_;       // fixed by Init
  std::shared_ptr<RtcpReader> rtcp_in_;           // fixed by Init
  std::shared_ptr<RtcpWriter> rtcp_out_;          // fixed by Init
  std::shared_ptr<RtpWriter> rtp_out_;            // fixed by Init
  uint32_t sender_ssrc_ = 0;                      // fixed by Init
  std::string cname_;                             // fixed by Init

  mutable std::mutex mu_;  // guards everything below
  bool closed_ = false;
  Negotiator negotiator_;
  std::optional<std::string> pending_answer_;
  std::optional<Answer> answer_;  // the one applied
  bool trickling_ = false;
  std::vector<std::shared_ptr<RtpTransceiver>> transceivers_;
  std::vector<std::shared_ptr<RtpSender>> pending_senders_;  // added with no transceiver free
  std::map<size_t, LocalStream> local_;                       // by transceiver
  std::map<uint32_t, RemoteStream> remote_;                   // by SSRC
  std::vector<uint32_t> used_ssrcs_;
  // SSRCs whose m-line went to another stream: routed again only when an offer names them.
  std::set<uint32_t> retired_;
  CandidateHandler on_candidate_;
  TrackHandler on_track_;
  StateHandler on_state_;
  IceStateHandler on_ice_state_;
  IceState ice_state_ = IceState::fresh;
  DtlsState dtls_state_ = DtlsState::fresh;
  PeerConnectionState state_ = PeerConnectionState::fresh;
};

}  // namespace orvy::rtc
