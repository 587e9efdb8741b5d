// The real-time gateway: one loop at a time, each socket identified with the session's
// token, its frames handed to the page and to the hooks, and reconnects with back-off
// until the loop is stopped or the service refuses the session. The log says when it
// goes online, reconnects and stops (never with the token).
#include <utility>

#include "common/log.h"
#include "core/core.h"
#include "core/gateway_backoff.h"
#include "core/gateway_frames.h"
#include "core/ws_client.h"

namespace orvy::core {

namespace {

constexpr std::chrono::milliseconds kDialTimeout{10000};
constexpr std::chrono::milliseconds kWriteTimeout{10000};
constexpr size_t kReadLimit = 4 << 20;
constexpr uint16_t kCloseRestart = 1012;
constexpr uint16_t kCloseNormal = 1000;

using SendFn = std::function<Status(const std::string&, const Json&)>;

double Seconds(std::chrono::milliseconds d) { return static_cast<double>(d.count()) / 1000; }

}  // namespace

// Makes `next` the live loop's signal (none: no loop) and clears the socket's sender
// and readiness in the same step, so at most one loop is ever live; the old loop is
// cancelled after. A replaced send function is dropped outside gw_mu_: it may hold the
// last reference to a socket, whose closing waits for its I/O thread.
void Core::replaceLoop(CancelPtr next) {
  CancelPtr old;
  SendFn dropped;
  {
    std::lock_guard lock(gw_mu_);
    old = std::exchange(gw_cancel_, std::move(next));
    dropped = std::exchange(gw_send_fn_, nullptr);
    gw_ready_ = false;
  }
  if (old) old->Cancel();
  if (old && !next) Logf("gateway: stopped");
}

void Core::StartGateway() {
  CancelPtr signal = CancelSignal::Make();
  replaceLoop(signal);
  gw_tasks_.Start([this, signal] { gatewayLoop(signal); });
}

void Core::StopGateway() { replaceLoop(nullptr); }

bool Core::WaitForGatewayEnd(std::chrono::milliseconds most) { return gw_tasks_.WaitAll(most); }

Status Core::GatewaySend(const std::string& op, const Json& value) {
  SendFn send;
  {
    std::lock_guard lock(gw_mu_);
    send = gw_send_fn_;
  }
  if (!send) return Error("not connected");
  return send(op, value);
}

bool Core::GatewayReady() const {
  std::lock_guard lock(gw_mu_);
  return gw_ready_ && gw_send_fn_ != nullptr;
}

void Core::SetPresence(std::string status) {
  SendFn send;
  {
    std::lock_guard lock(gw_mu_);
    presence_ = status;
    send = gw_send_fn_;
  }
  if (send) (void)send("PRESENCE", Json{{"status", status}});
}

void Core::SetActivity(std::string name, std::string icon) {
  SendFn send;
  {
    std::lock_guard lock(gw_mu_);
    activity_ = {name, icon};
    send = gw_send_fn_;
  }
  if (send) (void)send("ACTIVITY", Json{{"name", name}, {"icon", icon}});
}

void Core::SetVoiceFrameHook(VoiceFrameHook hook) {
  std::lock_guard lock(gw_mu_);
  on_voice_frame_ = std::move(hook);
}

void Core::SetGatewayHooks(std::function<void()> on_ready, std::function<void()> on_restart) {
  std::lock_guard lock(gw_mu_);
  on_ready_ = std::move(on_ready);
  on_restart_ = std::move(on_restart);
}

void Core::SetReleaseHook(ReleaseHook hook) {
  std::lock_guard lock(gw_mu_);
  on_release_ = std::move(hook);
}

void Core::forgetSocket(int64_t generation) {
  SendFn dropped;
  {
    std::lock_guard lock(gw_mu_);
    if (gw_sock_ != generation) return;
    dropped = std::exchange(gw_send_fn_, nullptr);
    gw_ready_ = false;
  }
}

void Core::gatewayLoop(const CancelPtr& signal) {
  GatewayBackoff backoff;
  for (;;) {
    if (signal->canceled()) return;
    emit("gw:status", "connecting");
    SocketEnd end = gatewayOnce(signal);
    if (signal->canceled()) return;

    std::chrono::milliseconds wait{0};
    switch (Classify(end)) {
      case AfterSocket::restart: {
        backoff.StartGrace(gw_now_());
        emit("gw:status", "connecting");
        std::function<void()> hook;
        {
          std::lock_guard lock(gw_mu_);
          hook = on_restart_;
        }
        if (hook) hook();
        wait = backoff.RestartWait(end.restart_at, gw_now_(), gw_rand_);
        Logf("gateway: the service asked for a restart; connecting again in %.1f s", Seconds(wait));
        break;
      }
      case AfterSocket::unauthorized:
        Logf("gateway: the service refused the session token; stopped until the next sign-in");
        emit("gw:status", "offline");
        emit("gw:status", "unauthorized");
        return;
      case AfterSocket::incomplete:
        Logf("gateway: the service says the account is incomplete; stopped");
        emit("gw:status", "offline");
        emit("gw:status", "incomplete");
        return;
      case AfterSocket::retry: {
        Retry r = backoff.Failure(end.ready, gw_now_(), gw_rand_);
        Logf("gateway: %s; connecting again in %.1f s", end.error ? end.error->text().c_str() : "the connection ended",
             Seconds(r.wait));
        emit("gw:status", r.status);
        wait = r.wait;
        break;
      }
    }
    if (!gw_sleep_(signal, wait)) return;
  }
}

SocketEnd Core::gatewayOnce(const CancelPtr& signal) {
  SocketEnd end;
  Creds c = creds();
  if (c.base_url.empty() || c.token.empty()) {
    end.error = Error("no credentials");
    return end;
  }

  ws::DialOptions options;
  options.timeout = kDialTimeout;
  options.ca_pem = tls_ca_pem_;
  options.read_limit = kReadLimit;
  options.idle_limit = gw_idle_limit_;
  options.cancel = signal;  // a stopped loop closes its socket: reads and writes end with the close
  Result<std::shared_ptr<ws::Conn>> dialed = ws::Conn::Dial(GatewayURL(c.base_url), options);
  if (!dialed) {
    end.error = std::move(dialed).error();
    return end;
  }
  std::shared_ptr<ws::Conn> sock = *dialed;
  SendFn send = [sock](const std::string& op, const Json& value) {
    return sock->WriteText(EncodeFrame(op, value), kWriteTimeout);
  };

  if (Status st = send("IDENTIFY", IdentifyData(c.token)); !st) {
    end.error = std::move(st).error();
    sock->Close(kCloseNormal);
    return end;
  }
  // A loop that was replaced meanwhile never takes the sender: at most one loop is live.
  int64_t generation = -1;
  SendFn dropped;
  {
    std::lock_guard lock(gw_mu_);
    if (gw_cancel_ == signal) {
      generation = ++gw_sock_;
      dropped = std::exchange(gw_send_fn_, send);
    }
  }
  dropped = nullptr;

  Error failure("");
  for (;;) {
    Result<ws::Message> msg = sock->Read();
    if (!msg) {
      failure = std::move(msg).error();
      break;
    }
    if (!msg->text) continue;  // frames are text; anything else is skipped
    std::optional<GatewayFrame> frame = DecodeFrame(msg->data);
    if (!frame) continue;

    if (frame->type == "RECONNECT") {
      end.restart_at = gw_now_() + ReconnectAfter(frame->data);
      end.restart = true;
      std::lock_guard lock(gw_mu_);
      if (gw_sock_ == generation) gw_ready_ = false;
      continue;  // the socket stays until the service closes it
    }

    bool first_ready = frame->type == "READY" && !end.ready;
    if (first_ready) {
      end.ready = true;
      std::string presence;
      std::pair<std::string, std::string> activity;
      {
        std::lock_guard lock(gw_mu_);
        if (gw_sock_ == generation) gw_ready_ = true;
        presence = presence_;
        activity = activity_;
      }
      Logf("gateway: online at %s", c.base_url.c_str());
      emit("gw:status", "online");
      if (presence == "idle") (void)send("PRESENCE", Json{{"status", "idle"}});
      if (!activity.first.empty()) (void)send("ACTIVITY", Json{{"name", activity.first}, {"icon", activity.second}});
    }

    if (IsVoiceFrame(frame->type)) {
      VoiceFrameHook hook;
      {
        std::lock_guard lock(gw_mu_);
        hook = on_voice_frame_;
      }
      if (hook) hook(frame->type, frame->data);
    }
    if (std::string version = ReleaseIn(*frame); !version.empty()) {
      ReleaseHook hook;
      {
        std::lock_guard lock(gw_mu_);
        hook = on_release_;
      }
      if (hook) hook(version);
    }
    emit("gw", Json{{"t", frame->type}, {"d", std::move(frame->data)}});

    if (first_ready && !signal->canceled()) {
      std::function<void()> hook;
      {
        std::lock_guard lock(gw_mu_);
        hook = on_ready_;
      }
      if (hook) hook();
    }
  }

  if (sock->peer_close_code() == kCloseRestart) end.restart = true;
  // The close reason is part of the text; the two refusals become exactly their words.
  if (failure.text().find("invalid token") != std::string::npos) {
    end.error = Error("invalid token");
  } else if (failure.text().find("account incomplete") != std::string::npos) {
    end.error = Error("account incomplete");
  } else {
    end.error = std::move(failure);
  }
  forgetSocket(generation);
  sock->Close(kCloseNormal);
  return end;
}

}  // namespace orvy::core
