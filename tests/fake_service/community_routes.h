// Communities of the fake service, with their text channels and messages, and the gateway of
// a signed-in user: what the demo shows and what tests need when a page must have something
// to list. Everything wants a live token of the sign-in routes.
//   GET  /api/v1/channels/{channel}/messages[?limit=1..100&before=id]   newest first
//   POST /api/v1/channels/{channel}/messages {"content": text, ...}      the new message
//   the gateway: an IDENTIFY with a live token gets READY {"user", "guilds" with their
//   "channels", "desktop_release" when set}; another token is closed with 4004 "invalid token"
// Every new message, posted or said by the service, goes to every identified socket as
// MESSAGE_CREATE. JSON crosses this header as text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "fake_service/fake_service.h"
#include "fake_service/signin_routes.h"

namespace orvy::fake {

class CommunityRoutes {
 public:
  // Registers the routes and takes over the gateway (its hooks are replaced); they live as
  // long as the service. The sign-in routes are shared, not copied.
  CommunityRoutes(FakeService& service, const SignInRoutes& signin);

  void AddGuild(std::string id, std::string name);
  void AddChannel(const std::string& guild, std::string id, std::string name, std::string topic = "");
  // READY's "desktop_release"; empty leaves it out.
  void SetDesktopRelease(std::string version);

  // A message of `username` in the channel, written `ago` before now; kept and sent on as
  // MESSAGE_CREATE. Its JSON text; empty for an unknown channel.
  std::string Say(const std::string& channel, const std::string& username, const std::string& content,
                  std::chrono::seconds ago = {});
  // TYPING_START of `username` in the channel on every identified socket.
  void Typing(const std::string& channel, const std::string& username);

  // Sockets identified so far (ended ones included).
  size_t Identified() const;

  // The "VOICE_" frames of identified sockets: the sender's user id, the frame's type and
  // its "d" as JSON text, and a function that writes a frame {"t", "d"} (data as JSON
  // text) to that socket. Without a hook they are dropped. Runs on the service's thread.
  using Send = std::function<void(const std::string& type, const std::string& data)>;
  using VoiceHook = std::function<void(const std::string& user_id, const std::string& type,
                                       const std::string& data, Send reply)>;
  void SetVoiceHook(VoiceHook hook);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvy::fake
