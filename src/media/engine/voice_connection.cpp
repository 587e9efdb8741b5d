/*
 * Builds the call's peer connection and gets hold of the bandwidth estimator made inside it.
 * newVoicePeerConnection puts together the codec registry, the interceptor chain and the network
 * options; the chain's factory leaves the estimator in a shared cell while Create runs. The cell
 * is read only once Create has succeeded, so the caller gets both objects or an error.
 */
#include "media/engine/voice_connection.h"

#include <mutex>

#include "internal/bwe/congestion_controller.h"
#include "media/sides/engine_services.h"
#include "rtc/default_chain.h"

namespace orvy::media {

bwe::Config VoiceEstimatorConfig() {
  bwe::Config c;
  c.Start = 6'000'000;
  c.Min = 250'000;
  c.Max = 64'000'000;
  // At the 6 Mbit/s start this paces at 15 Mbit/s, while key frames, at 1.0, go at 6.
  c.PacingFactor = 2.5;
  c.Keyframe = [](uint8_t pt, std::span<const uint8_t> payload) { return EngineServices::keyframePayload(pt, payload); };
  c.KeyframeParity = kParityPayloadType;
  c.KeyframePacing = 1.0;
  c.RememberOverflow = true;
  return c;
}

Result<VoiceConnection> newVoicePeerConnection(std::shared_ptr<rtc::GlibLoop> loop,
                                               const rtc::IceTransport::Options& network, bool no_parity) {
  Result<rtc::MediaRegistry> registry = rtc::DefaultMediaRegistry(no_parity);
  if (!registry.ok()) return registry.error();
  // The factory runs while the connection is created, on this thread; the cell is shared
  // only so that the factory may outlive this call safely.
  struct Cell {
    std::mutex mu;
    std::shared_ptr<bwe::Estimator> est;
  };
  auto cell = std::make_shared<Cell>();
  rtc::PeerConnection::Options o;
  o.loop = std::move(loop);
  o.registry = std::move(*registry);
  o.interceptors = rtc::DefaultInterceptors(bwe::ControllerFactory(VoiceEstimatorConfig(), [cell](auto est) {
    std::lock_guard lock(cell->mu);
    cell->est = std::move(est);
  }));
  o.ice = network;
  Result<std::shared_ptr<rtc::PeerConnection>> pc = rtc::PeerConnection::Create(std::move(o));
  if (!pc.ok()) return pc.error();
  std::lock_guard lock(cell->mu);
  // Create can succeed with the cell still empty. The connection is then closed here, because the
  // caller gets only the error.
  if (!cell->est) {
    (void)(*pc)->Close();
    return Error("voice connection: no bandwidth estimator");
  }
  return VoiceConnection{*pc, cell->est};
}

}  // namespace orvy::media
