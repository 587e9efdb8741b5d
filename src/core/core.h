// Core: the one client of the chat service in a run. It holds the server, the session
// token and the interface language, makes every REST request of the native side, and
// (in its other files) keeps the sessions, signs in, runs the real-time gateway and
// streams uploads. Every operation may run on any thread at the same time.
//
// Locks: mu_ (session: base_url_, token_, lang_, env_, saved_), gw_mu_ (the gw_* fields
// and hooks) and file_mu_ (file_cache_). They are never held together, and no callback,
// hook, page event or network exchange runs while one of them is held. A request reads
// the server and the token once, together (creds), and then runs without a lock. The
// settings store's save lock is taken before mu_ (a save snapshots the sessions under
// it); logout_mu_ is a leaf.
//
// Threads: each gateway loop runs on a thread of its own (gw_tasks_), and its socket's
// I/O on another; the loop's frames, hooks and page events run on the loop's thread,
// in the order of the frames. ~Core stops the loop and waits for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"
#include "common/tasks.h"
#include "core/http.h"
#include "core/http_stream.h"
#include "core/settings_store.h"
#include "core/signin_json.h"

namespace orvy::core {

using Json = nlohmann::ordered_json;
struct SocketEnd;

// The page-event sink: an event name ("gw", "gw:status", ...) and its JSON value.
using EmitFn = std::function<void(const std::string& event, const Json& value)>;

// One file of an in-memory multipart post, as the page describes it.
struct FilePart {
  std::string name;   // "name": the part's filename
  std::string mime;   // "mime": empty means "application/octet-stream"
  std::string b64;    // "b64": the bytes, standard base64 with padding
  std::string field;  // "field": the form name; empty means "files"
};

// The page's JSON form {"name", "mime", "b64", "field" (left out when empty)}; keys
// missing from the page's object are empty, keys of another type are refused.
Result<FilePart> FilePartFromJSON(const Json& j);
Json FilePartJSON(const FilePart& p);

struct CoreOptions {
  EmitFn emit{};
  // The API client's bound for a whole exchange.
  std::chrono::milliseconds api_timeout{30000};
  // When set, the only certificate (PEM) trusted for TLS; tests pin their own.
  std::string tls_ca_pem{};
  // The gateway loop's clock, cancellable sleep (true when the whole duration passed)
  // and uniform random duration in [0, n); the real ones when left empty.
  std::function<std::chrono::steady_clock::time_point()> gw_now{};
  std::function<bool(const CancelPtr&, std::chrono::milliseconds)> gw_sleep{};
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> gw_rand{};
  // A gateway socket pings the service every half of this, and one from which nothing
  // came for about this long counts as dead: the loop connects again.
  std::chrono::milliseconds gw_idle_limit{60000};
  // Where session tokens live; the desktop's Secret Service when empty.
  std::shared_ptr<CredentialStore> credentials{};
  // Reads ORVY_CONFIG_DIR, XDG_CONFIG_HOME and HOME for the settings folder; the process
  // environment when empty.
  Getenv getenv{};
  // The test environments; the build's table when empty.
  std::optional<Environments> environments{};
  // An upload fails when no byte moved for upload_stall_limit.
  std::chrono::milliseconds upload_stall_limit{120000};
  // A server file (the file route's or a data URI) may take as long as it needs as a
  // whole, but its answer must begin within file_answer_limit, and no byte may take
  // longer than file_stall_limit.
  std::chrono::milliseconds file_answer_limit{30000};
  std::chrono::milliseconds file_stall_limit{30000};
  // The data-URI cache keeps no text longer than file_cache_entry_most, and starts over
  // before it would hold more than file_cache_bytes in all (or more than 200 entries).
  size_t file_cache_bytes = 32 << 20;
  size_t file_cache_entry_most = 4 << 20;
};

// One file of a streamed upload (PostFiles), read from disk as it is sent.
struct FormFile {
  std::string field;  // the part's form name, used as given
  std::string name;   // the filename sent
  std::string mime;   // empty means "application/octet-stream"
  std::string path;   // the file on disk
};

// Receives every file byte of an upload as the transport takes it (never the field or
// boundary bytes). Called on PostFiles' own thread, from inside the transfer.
using ProgressWriter = std::function<void(std::string_view bytes)>;

// Gateway hooks. Each runs on the gateway loop's thread and may call GatewaySend. A voice
// frame's "d" comes as the loop decoded it (null when absent): parsed once, whatever reads it.
using VoiceFrameHook = std::function<void(const std::string& type, const Json& data)>;
using ReleaseHook = std::function<void(const std::string& version)>;

// What LoadConfig found: the current server and whether its session has a token.
struct LoadedConfig {
  std::string base_url;
  bool has_token = false;
};

// The service's answer to a call that may sign in, and the error beside it: the request's
// own, or adopting's (then the answer is there too).
struct SignInAnswer {
  std::string answer;
  std::optional<Error> error;
};

// A typed server address made into a base URL: one trailing "/" cut, spaces trimmed,
// "https://" put in front of a bare address ("http://" for "localhost" and numeric
// hosts); only http and https pass.
Result<std::string> NormalizeServerURL(std::string_view typed);

class Core {
 public:
  explicit Core(CoreOptions options);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The current server, empty when none is chosen.
  std::string BaseURL() const;
  std::string Language() const;
  void SetLanguage(std::string lang);

  // A JSON request to the current server with the session's token; the path begins
  // "/api/v1/" and is sent as given. The result is the service's raw JSON answer.
  Result<std::string> REST(std::string_view method, std::string_view path);
  Result<std::string> REST(std::string_view method, std::string_view path, const Json& body);
  // An in-memory multipart POST of text fields and files; the answer's bytes.
  Result<std::string> PostMultipart(std::string_view path, const std::map<std::string, std::string>& fields,
                                    const std::vector<FilePart>& parts);
  // An authenticated GET of raw bytes; nothing (and no error) for a 404.
  Result<std::optional<std::string>> Fetch(std::string_view path);
  // A PUT of raw bytes (a picture) without a content type; the answer's bytes.
  Result<std::string> UploadBody(std::string_view path, std::string bytes);

  Result<std::string> SetBirthDate(std::string_view birth_date, std::string_view password);
  Status SetChannelStatus(std::string_view channel_id, std::string_view status);

  // Stored sessions, environments and settings files (session_ops.cpp). They block on
  // disk and on the credential store: call them from worker threads.
  LoadedConfig LoadConfig();
  std::string Environment() const;  // "production" or a test environment's name
  std::string EnvironmentServer(std::string_view name) const;
  std::vector<std::string> TestEnvironments() const;
  // Whether the new current session has a token.
  Result<bool> SwitchEnvironment(std::string_view name);
  void Logout();
  Status DeleteAccount(std::string_view password);
  std::optional<std::string> LoadVoiceSettings();
  void SaveVoiceSettings(std::string_view bytes);
  std::optional<std::string> LoadAppPrefs();
  void SaveAppPrefs(std::string_view bytes);

  // Sign-up, sign-in and second steps (signin.cpp). Each takes the server the page typed
  // and sends no token; a call that yields a token makes it the current session and
  // starts the gateway. The device name is platform_info::kDeviceName.
  Result<std::string> Hello(std::string_view server);
  SignInAnswer Register(std::string_view server, const Signup& signup, std::string_view device_name);
  SignInAnswer JoinInvite(std::string_view server, std::string_view code, const Signup& signup,
                          std::string_view device_name);
  // Adopts nothing while a second step is owed: the answer carries its ticket.
  SignInAnswer Login(std::string_view server, std::string_view username, std::string_view password,
                     std::string_view device_name);
  // fields: "code" or "recovery_code".
  SignInAnswer SecondStep(std::string_view server, std::string_view ticket,
                          const std::map<std::string, std::string>& fields, std::string_view device_name);
  Status RequestPasswordReset(std::string_view server, std::string_view email);
  Status ConfirmPasswordReset(std::string_view server, std::string_view email, std::string_view code,
                              std::string_view password);
  // The identity provider's sign-in page to open.
  Result<std::string> GoogleStart(std::string_view server, std::string_view client, std::string_view redirect_uri,
                                  std::string_view state, std::string_view code_challenge,
                                  std::string_view login_hint);
  // An answer without a token is no error (a pending registration, for one).
  SignInAnswer GoogleSignIn(std::string_view server, const GoogleCode& code, std::string_view device_name);
  SignInAnswer GoogleRegister(std::string_view server, std::string_view pending, std::string_view invite,
                              const Signup& signup, std::string_view device_name);
  Result<Handoff> PasskeyHandoff(std::string_view server, const std::map<std::string, std::string>& fields);
  // On the current server, with the session's token.
  Result<Handoff> AccountHandoff(const std::map<std::string, std::string>& fields);
  SignInAnswer PasskeyRedeem(std::string_view server, std::string_view code, std::string_view code_verifier,
                             std::string_view device_name);
  // "passkey:pair" to the page; an empty code hides it.
  void ShowPairing(std::string_view code);

  // The real-time gateway (gateway.cpp). StartGateway replaces any running loop with a
  // new one and returns at once; StopGateway cancels it without waiting: its socket
  // closes with status 1000, waiting a second at most for the service's answer. The loop
  // reports itself to the page as "gw:status" and hands it every frame as "gw".
  void StartGateway();
  void StopGateway();
  // Waits until every stopped loop has ended, its socket's close included, or `most` has
  // passed; true when they all ended. Before the process ends, so the service hears the
  // close.
  bool WaitForGatewayEnd(std::chrono::milliseconds most);
  // Sends {"t": op, "d": value} on the current socket; "not connected" before a socket
  // has identified. Any thread, also a hook on the loop's own thread.
  Status GatewaySend(const std::string& op, const Json& value);
  // The current socket has its READY and no restart was asked for since.
  bool GatewayReady() const;
  // Kept for every new socket, and sent now when a socket is up.
  void SetPresence(std::string status);
  void SetActivity(std::string name, std::string icon);
  // Hooks are read each time they are needed: set them before or after the start.
  void SetVoiceFrameHook(VoiceFrameHook hook);
  void SetGatewayHooks(std::function<void()> on_ready, std::function<void()> on_restart);
  void SetReleaseHook(ReleaseHook hook);

  // A multipart POST of text fields and files streamed from disk (upload.cpp), with
  // an exact Content-Length, on the upload client. Canceling `cancel` ends it with
  // "upload canceled: ..."; nothing going out for a while ends it with "upload
  // interrupted: nothing went out for a while". The result is the raw JSON answer.
  Result<std::string> PostFiles(const CancelPtr& cancel, std::string_view path,
                                const std::map<std::string, std::string>& fields, const std::vector<FormFile>& files,
                                const ProgressWriter& progress = nullptr);

  // At quit: page work that could run for long (a sign-up check being solved, a server
  // file still coming) gives up with a canceled error, so that its thread is free
  // again. Later calls do nothing.
  void CancelWork();

  // The call-key proxy (server_files.cpp): only the routes of the call-key grammar pass;
  // the answer is {"status", "body"} whatever the status.
  Result<std::string> VoiceKeys(std::string_view method, std::string_view route, std::string_view body);
  // One of the server's stored files ("/files/..."), open for streaming whatever its
  // status; the caller reads the body and passes status and headers on. The answer
  // must not outlive the Core.
  Result<std::unique_ptr<http::OpenAnswer>> OpenFile(std::string_view path);
  // A server path ("/...") or an http(s) URL fetched once as a data URI, then cached
  // (within the bounds of CoreOptions). The data URI's type is the server's media type when it is a plain
  // "type/subtype" (parameters dropped), else "application/octet-stream".
  Result<std::string> FetchFileDataURI(std::string_view path_or_url);

 private:
  friend struct CoreTestAccess;  // tests reach the internals through it

  struct Creds {
    std::string base_url;
    std::string token;
  };
  Creds creds() const;
  // The request itself, to a full URL with an explicit token (empty for none).
  Result<std::string> doJSON(std::string_view method, const std::string& url, const std::string& token,
                             const Json* body);
  // Sends an event to the page; never call it with a lock held.
  void emit(const std::string& event, const Json& value) const;

  // The gateway (gateway.cpp).
  void replaceLoop(CancelPtr next);
  void gatewayLoop(const CancelPtr& signal);
  SocketEnd gatewayOnce(const CancelPtr& signal);
  void forgetSocket(int64_t generation);

  // Sessions (session_ops.cpp). The *Locked ones need mu_ held.
  SessionState sessionLocked() const;
  void setSessionLocked(SessionState state);
  // Makes (server, token) the current environment's session and saves.
  void setAuth(std::string_view server, std::string_view token);
  void saveConfig();
  void sendLogout(Creds old);

  // Sign-in (signin.cpp).
  std::optional<Error> adopt(const std::string& server, const std::string& answer);
  SignInAnswer adoptAnswer(const std::string& server, Result<std::string> answer);
  Result<std::string> post(const std::string& server, std::string_view path, const Json& body);
  Result<std::optional<Proof>> signupProof(const std::string& server);
  SignInAnswer signup(std::string_view server, const std::string& path, std::string_view device_name,
                      const Signup& signup);
  Result<Handoff> handoffOf(const std::string& server, const std::string& answer);

  // Session (mu_).
  mutable std::mutex mu_;
  std::string base_url_;
  std::string token_;
  std::string lang_;
  std::string env_;  // the current environment; empty means production
  std::map<std::string, Session, std::less<>> saved_;  // the other environments' sessions

  // The two HTTP clients: the API client bounds a whole exchange; the streaming client
  // has no such bound, and its uploads and server files bound the wait for an answer
  // and for each byte instead.
  std::unique_ptr<http::Client> http_;
  std::shared_ptr<http::Client> streaming_;  // shared with answers still being read
  EmitFn emit_;

  // Settings files and the credential store; its own save lock comes before mu_.
  const Environments environments_;
  std::unique_ptr<SettingsStore> settings_;
  std::string tls_ca_pem_;  // also the gateway's pinned certificate
  // Sign-out requests still on their way (logout_mu_, a leaf); ~Core waits for them.
  std::mutex logout_mu_;
  std::vector<std::future<void>> logouts_;

  // Gateway (gw_mu_).
  mutable std::mutex gw_mu_;
  CancelPtr gw_cancel_;
  std::function<Status(const std::string& op, const Json& value)> gw_send_fn_;
  int64_t gw_sock_ = 0;
  bool gw_ready_ = false;
  VoiceFrameHook on_voice_frame_;
  std::function<void()> on_ready_;
  std::function<void()> on_restart_;
  std::string presence_;
  std::pair<std::string, std::string> activity_;  // name, icon
  ReleaseHook on_release_;
  std::function<std::chrono::steady_clock::time_point()> gw_now_;
  std::function<bool(const CancelPtr&, std::chrono::milliseconds)> gw_sleep_;
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> gw_rand_;
  std::chrono::milliseconds gw_idle_limit_;

  // Canceled at quit; long page work watches it.
  const CancelPtr work_ = CancelSignal::Make();

  // Uploads and server files.
  std::chrono::milliseconds upload_stall_limit_;
  std::chrono::milliseconds file_answer_limit_;
  std::chrono::milliseconds file_stall_limit_;
  size_t file_cache_bytes_most_;
  size_t file_cache_entry_most_;

  // Server files as data URIs (file_mu_), with the bytes of all their texts.
  mutable std::mutex file_mu_;
  std::map<std::string, std::string> file_cache_;
  size_t file_cache_bytes_ = 0;

  // The gateway loops, joined by ~Core.
  BackgroundTasks gw_tasks_;
};

}  // namespace orvy::core
