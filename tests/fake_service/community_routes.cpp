/*
 * Plays a small chat service for tests, with HTTP routes and gateway sockets working on one shared
 * State. HTTP requests pass a bearer token check and then list or post messages; socket frames
 * either identify the socket or go to the voice hook. Posted messages and those from Say meet in
 * Add, which stores them and sends them to the identified sockets. Methods ending in Locked expect
 * the caller to hold mu, which is not recursive. A guild has to exist before its channels, and a
 * channel before its messages.
 */
#include "fake_service/community_routes.h"

#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "fake_service/answers.h"

namespace orvy::fake {

// In the order written, as a service answers.
using ojson = nlohmann::ordered_json;

namespace {

constexpr size_t kMaxContent = 2000;
constexpr int kDefaultLimit = 50;
constexpr int kMaxLimit = 100;
const std::string kChannels = "/api/v1/channels/";
const std::string kMessages = "/messages";

std::string Frame(const std::string& type, const ojson& data) { return ojson{{"t", type}, {"d", data}}.dump(); }

// Gives UTC in whole seconds, so the epoch reads "1970-01-01T00:00:00Z".
std::string Timestamp(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// At most 18 digits pass, so the largest value, 999999999999999999, still fits in 64 bits. Callers
// rely on this when they convert with stoll and stoull, which would throw on overflow or on text.
bool Digits(const std::string& s) { return !s.empty() && s.size() < 19 && s.find_first_not_of("0123456789") == std::string::npos; }

// The value of a query key (the first one), or nothing. The keys read here carry digits
// only, so nothing is unescaped.
std::optional<std::string> QueryValue(const std::string& query, const std::string& key) {
  size_t at = 0;
  // The comparison is <= so that an empty query is looked at once, as one empty pair; at then
  // moves past the end and the loop stops. For "limit=5&before=9" and the key "before", the first
  // pair ends at 7, the next starts at 8 and "9" is returned.
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(at, end - at);
    size_t eq = pair.find('=');
    // Without a "=" the whole pair is the key and the value is empty, which callers can tell from
    // a key that is not there.
    if (pair.substr(0, eq) == key) return eq == std::string::npos ? "" : pair.substr(eq + 1);
    at = end + 1;
  }
  return std::nullopt;
}

// A message with files as the client posts it: the "content" field and, for each part with
// a filename, its name and size. Enough for the demo, not a general form reader.
struct Form {
  std::string content;
  ojson attachments = ojson::array();
};

// An empty result means that the content type is not a form, and the caller then tries JSON. A
// form that breaks off still gives the parts read up to that point.
std::optional<Form> ReadForm(const std::string& type, const std::string& body) {
  const std::string mark = "multipart/form-data; boundary=";
  if (type.rfind(mark, 0) != 0) return std::nullopt;
  // The rest of the header is taken as the boundary, so it has to come unquoted and with no
  // parameter after it.
  const std::string delimiter = "--" + type.substr(mark.size());
  Form form;
  size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    size_t head = at + delimiter.size() + 2;  // past the line end
    size_t head_end = body.find("\r\n\r\n", head);
    // The line end in front of a delimiter belongs to the delimiter, not to the data; searching
    // for both together keeps it out of a file's size.
    size_t next = body.find("\r\n" + delimiter, head);
    // The closing delimiter also ends the loop here, because no further delimiter follows it.
    if (head_end == std::string::npos || next == std::string::npos || head_end > next) break;
    std::string headers = body.substr(head, head_end - head);
    std::string data = body.substr(head_end + 4, next - head_end - 4);
    auto param = [&](const std::string& key) -> std::optional<std::string> {
      size_t p = headers.find(key + "=\"");
      if (p == std::string::npos) return std::nullopt;
      p += key.size() + 2;
      return headers.substr(p, headers.find('"', p) - p);
    };
    // The filename is asked for first: a part that has one counts as a file even when its field is
    // named "content". The search for name=" would also match the tail of filename=".
    if (auto filename = param("filename")) {
      form.attachments.push_back(ojson{{"filename", *filename}, {"size", data.size()}});
    } else if (param("name") == "content") {
      form.content = data;
    }
    // Steps over the line end only, so that at stands on the next delimiter, as it did on entry.
    at = next + 2;
  }
  return form;
}

}  // namespace

// Lock: mu guards everything below it. Sockets are sent to outside it.
struct CommunityRoutes::State {
  explicit State(const SignInRoutes& s) : signin(s) {}

  const SignInRoutes signin;  // shares the routes' own state
  mutable std::mutex mu;
  std::string release;
  ojson guilds = ojson::array();
  std::map<std::string, std::vector<ojson>> messages;  // channel id -> oldest first
  std::map<std::string, std::string> user_ids;        // username -> id
  // The shared pointer keeps an identified connection alive until the on_end hook erases it.
  std::map<std::shared_ptr<GatewayConn>, std::string> live;  // identified socket -> username
  // Counts successful identifications, not open sockets: it does not go down when a socket ends.
  size_t identified = 0;
  // Numbers are handed out and messages appended under the same lock, so ids rise within a
  // channel. Timestamps need not, as Say can set them in the past.
  uint64_t next_message = 4001;
  CommunityRoutes::VoiceHook voice;

  ojson UserLocked(const std::string& name) {
    // The new id is worked out before the insertion, so the first name gets "1001" and the second
    // "1002". A name already known keeps its id.
    auto [it, added] = user_ids.try_emplace(name, std::to_string(1001 + user_ids.size()));
    return ojson{{"id", it->second}, {"username", name}};
  }

  // Hands out copies of the pointers, so the caller can release mu and still send, even if a
  // socket ends and leaves live in the meantime.
  std::vector<std::shared_ptr<GatewayConn>> SocketsLocked() const {
    std::vector<std::shared_ptr<GatewayConn>> out;
    for (const auto& [conn, user] : live) out.push_back(conn);
    return out;
  }

  // Keeps the message and sends it on; its JSON, or null for an unknown channel.
  ojson Add(const std::string& channel, const std::string& user, const std::string& content,
           std::chrono::system_clock::time_point at, const ojson& attachments = ojson::array()) {
    ojson message;
    std::vector<std::shared_ptr<GatewayConn>> sockets;
    {
      std::lock_guard lock(mu);
      auto it = messages.find(channel);
      // Leaving before an id is taken means that an unknown channel uses up no number and gives
      // its author no user id.
      if (it == messages.end()) return nullptr;
      message = ojson{{"id", std::to_string(next_message++)}, {"channel_id", channel}, {"author", UserLocked(user)},
                     {"content", content},                   {"timestamp", Timestamp(at)}};
      if (!attachments.empty()) message["attachments"] = attachments;
      it->second.push_back(message);
      sockets = SocketsLocked();
    }
    // The frame is built once and the same text goes to each socket, the author's own included.
    std::string frame = Frame("MESSAGE_CREATE", message);
    for (const auto& conn : sockets) conn->Send(frame);
    return message;
  }

  // The user behind the request's bearer token, when it is live.
  std::optional<std::string> UserOf(const Request& r) const {
    const std::string* auth = r.header("Authorization");
    // The scheme is matched exactly, capital B and one space; the token starts after those 7
    // characters.
    if (auth == nullptr || auth->rfind("Bearer ", 0) != 0) return std::nullopt;
    return signin.LiveUser(auth->substr(7));
  }

  Response List(const Request& r, const std::string& channel) {
    int limit = kDefaultLimit;
    if (auto text = QueryValue(r.query(), "limit")) {
      // Digits has to come first, as it keeps stoll from throwing on "abc" or on an empty value.
      // Of the numbers, 0 and 101 are refused, 1 and 100 pass.
      if (!Digits(*text) || std::stoll(*text) < 1 || std::stoll(*text) > kMaxLimit) {
        return ApiError(400, "bad_request", "limit must be 1 to 100");
      }
      limit = static_cast<int>(std::stoll(*text));
    }
    std::optional<std::string> before = QueryValue(r.query(), "before");
    if (before && !Digits(*before)) return ApiError(400, "bad_request", "before must be a message id");
    std::lock_guard lock(mu);
    auto it = messages.find(channel);
    if (it == messages.end()) return ApiError(404, "unknown_channel", "unknown channel");
    ojson out = ojson::array();
    // Walks from the newest message backwards. Skipped messages do not count towards the limit, so
    // a later page is still filled: with ids 4001 to 4005, before=4004 and limit=2 give 4003 and
    // 4002.
    for (auto m = it->second.rbegin(); m != it->second.rend() && static_cast<int>(out.size()) < limit; ++m) {
      // Ids are compared as numbers; as text, "999" would come after "4001".
      if (before && std::stoull(m->at("id").get<std::string>()) >= std::stoull(*before)) continue;
      out.push_back(*m);
    }
    return Json(200, out.dump());
  }

  Response Post(const Request& r, const std::string& channel, const std::string& user) {
    const std::string* type = r.header("Content-Type");
    // Unlike the JSON branch below, a form is not checked for blank text, so a message may consist
    // of files alone.
    if (std::optional<Form> form = ReadForm(type != nullptr ? *type : "", r.body)) {
      if (form->content.size() > kMaxContent) return ApiError(400, "bad_request", "a message holds at most 2000 characters");
      ojson message = Add(channel, user, form->content, std::chrono::system_clock::now(), form->attachments);
      if (message.is_null()) return ApiError(404, "unknown_channel", "unknown channel");
      return Json(200, message.dump());
    }
    // With exceptions off, malformed JSON gives a discarded value. That is no object either, so
    // both cases end in the same 400.
    ojson body = ojson::parse(r.body, nullptr, false);
    if (!body.is_object()) return ApiError(400, "bad_request", "the body must be a JSON object");
    auto content = body.find("content");
    if (content == body.end() || !content->is_string()) return ApiError(400, "bad_request", "content must be text");
    const std::string& text = content->get_ref<const std::string&>();
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
      return ApiError(400, "bad_request", "a message needs some text");
    }
    if (text.size() > kMaxContent) return ApiError(400, "bad_request", "a message holds at most 2000 characters");
    ojson message = Add(channel, user, text, std::chrono::system_clock::now());
    if (message.is_null()) return ApiError(404, "unknown_channel", "unknown channel");
    return Json(200, message.dump());
  }

  // The route's answer for /api/v1/channels/{channel}/messages; 404 for any other path.
  Response Messages(const Request& r) {
    // The token is checked before the path, so a caller without a live one gets 401 even for a
    // path that does not exist.
    std::optional<std::string> user = UserOf(r);
    if (!user) return ApiError(401, "unauthorized", "unauthorized");
    std::string path = r.path();
    // For "/api/v1/channels/42/messages" the rest is "42/messages"; the slash at 2 splits it into
    // channel "42" and the fixed tail.
    std::string rest = path.substr(kChannels.size());
    size_t slash = rest.find('/');
    if (slash == std::string::npos || rest.substr(slash) != kMessages) return ApiError(404, "not_found", "not found");
    std::string channel = rest.substr(0, slash);
    // The constructor routes just GET and POST here, so whatever is not a GET is a post.
    return r.method == "GET" ? List(r, channel) : Post(r, channel, *user);
  }

  // Receives each text message of a socket. Voice frames go on to Voice, frames that are neither
  // voice nor IDENTIFY are dropped without an answer, and a token that is not live closes the
  // socket with 4004.
  void Identify(const std::shared_ptr<GatewayConn>& conn, const std::string& text) {
    ojson frame = ojson::parse(text, nullptr, false);
    if (frame.is_object() && frame.value("t", "").starts_with("VOICE_")) return Voice(conn, frame);
    if (!frame.is_object() || frame.value("t", "") != "IDENTIFY") return;
    // The non-const [] adds a null when "d" is missing, so such a frame fails the object test
    // below and is treated like a bad token.
    const ojson& d = frame["d"];
    std::optional<std::string> user = d.is_object() ? signin.LiveUser(d.value("token", "")) : std::nullopt;
    if (!user) return conn->Close(4004, "invalid token");
    ojson ready;
    {
      std::lock_guard lock(mu);
      ready = ojson{{"user", UserLocked(*user)}, {"guilds", guilds}};
      if (!release.empty()) ready["desktop_release"] = release;
      live[conn] = *user;
      ++identified;
    }
    conn->Send(Frame("READY", ready));
  }

  void Voice(const std::shared_ptr<GatewayConn>& conn, const ojson& frame);
};

// Frames from a socket that has not identified itself, or that come while no hook is set, are
// dropped. The hook and the user id are copied under mu and the hook runs after its release, so it
// may call back into these routes without a deadlock.
void CommunityRoutes::State::Voice(const std::shared_ptr<GatewayConn>& conn, const ojson& frame) {
  VoiceHook hook;
  std::string user_id;
  {
    std::lock_guard lock(mu);
    auto it = live.find(conn);
    if (it == live.end() || !voice) return;
    user_id = UserLocked(it->second)["id"];
    hook = voice;
  }
  // The hook may keep the reply function longer than the socket lives; with a weak pointer a late
  // reply does nothing and does not keep the connection alive.
  std::weak_ptr<GatewayConn> weak = conn;
  // A frame without "d" reaches the hook as the JSON text "null". The data of a reply must be
  // valid JSON as well, because parse throws here on anything else.
  hook(user_id, frame["t"], frame.contains("d") ? frame["d"].dump() : "null",
       [weak](const std::string& type, const std::string& data) {
         if (auto c = weak.lock()) c->Send(ojson{{"t", type}, {"d", ojson::parse(data)}}.dump());
       });
}

void CommunityRoutes::SetVoiceHook(VoiceHook hook) {
  std::lock_guard lock(state_->mu);
  state_->voice = std::move(hook);
}

// The handlers and hooks each hold the shared state, so they stay usable if the service outlives
// this object.
CommunityRoutes::CommunityRoutes(FakeService& service, const SignInRoutes& signin)
    : state_(std::make_shared<State>(signin)) {
  std::shared_ptr<State> s = state_;
  for (const char* method : {"GET", "POST"}) {
    service.Route(method, kChannels + "*", [s](const Request& r) { return s->Messages(r); });
  }
  GatewayHooks hooks;
  hooks.on_message = [s](const std::shared_ptr<GatewayConn>& conn, const std::string& text) { s->Identify(conn, text); };
  hooks.on_end = [s](const std::shared_ptr<GatewayConn>& conn) {
    std::lock_guard lock(s->mu);
    // For a socket that was never identified there is no entry, and the erase does nothing.
    s->live.erase(conn);
  };
  service.SetGatewayHooks(std::move(hooks));
}

void CommunityRoutes::AddGuild(std::string id, std::string name) {
  std::lock_guard lock(state_->mu);
  state_->guilds.push_back(ojson{{"id", std::move(id)}, {"name", std::move(name)}, {"channels", ojson::array()}});
}

void CommunityRoutes::AddChannel(const std::string& guild, std::string id, std::string name, std::string topic) {
  std::lock_guard lock(state_->mu);
  for (ojson& g : state_->guilds) {
    if (g["id"] != guild) continue;
    // The id is copied here and moved in the next line, so the two must keep this order. A channel
    // id that already exists keeps its messages, and an unknown guild adds nothing.
    state_->messages.try_emplace(id);
    g["channels"].push_back(ojson{{"id", std::move(id)}, {"name", std::move(name)}, {"kind", "text"}, {"topic", std::move(topic)}});
    return;
  }
}

// The version is read when a READY frame is built, so sockets that have already identified hear
// nothing of a change.
void CommunityRoutes::SetDesktopRelease(std::string version) {
  std::lock_guard lock(state_->mu);
  state_->release = std::move(version);
}

// ago moves the timestamp alone: a message said "an hour ago" still gets the newest id and is
// listed first. For an unknown channel the result is an empty string.
std::string CommunityRoutes::Say(const std::string& channel, const std::string& username, const std::string& content,
                                 std::chrono::seconds ago) {
  ojson message = state_->Add(channel, username, content, std::chrono::system_clock::now() - ago);
  return message.is_null() ? "" : message.dump();
}

// Nothing is stored and the channel is not checked, but a name seen for the first time is given
// its user id here.
void CommunityRoutes::Typing(const std::string& channel, const std::string& username) {
  std::vector<std::shared_ptr<GatewayConn>> sockets;
  ojson user;
  {
    std::lock_guard lock(state_->mu);
    user = state_->UserLocked(username);
    sockets = state_->SocketsLocked();
  }
  std::string frame = Frame("TYPING_START", {{"channel_id", channel}, {"user_id", user["id"]}, {"user", user}});
  for (const auto& conn : sockets) conn->Send(frame);
}

size_t CommunityRoutes::Identified() const {
  std::lock_guard lock(state_->mu);
  return state_->identified;
}

}  // namespace orvy::fake
