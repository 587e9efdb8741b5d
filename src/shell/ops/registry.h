// The page operations by name. The page calls an operation with its positional arguments
// (a JSON array) and gets one JSON value back, or an error. Most operations are one row of a
// table (rest_row.h: one REST request or one gateway frame), most others a typed binder
// around one call of the Core (binder.h); the few irregular ones are handlers of their own.
//
// The registry is built once, before the first call, and only read afterwards: lookups
// need no lock, and any number of calls may run at the same time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/desktop.h"

namespace orvy::core {
class Core;
}
namespace orvy::shell {
class Analytics;
class Engine;
class SharePreviews;
}  // namespace orvy::shell

namespace orvy::shell::ops {

using Json = nlohmann::ordered_json;
class GifClient;

// What the operations need of the rest of the program. Everything it points to outlives
// the calls.
struct Context {
  core::Core* core = nullptr;
  // Hands a web address to the system's handler for its scheme, without waiting; only
  // the error of starting the handler comes back.
  std::function<Status(const std::string& url)> open_external;
  // The desktop's save dialog, waiting for the user: the chosen path, "" when cancelled.
  // Unset, or failing with "the app is not ready yet", while there is no desktop.
  std::function<Result<std::string>(const platform::SaveDialogOptions& options)> save_file;
  // The log file of the run, "" when this system keeps none, and how a file is shown in
  // the file manager (only the error of asking comes back).
  std::string log_path;
  std::function<Status(const std::string& path)> reveal_file;
  // Leaves any voice call, waiting until it is left.
  std::function<void()> leave_voice;
  // The GIF search service, and how work that ends by itself is started in the background
  // (the program waits for it before it ends).
  std::shared_ptr<GifClient> gif;
  std::function<void(std::function<void()>)> go;
  // App windows over the main window (the desktop's sheets): a fresh key, and opening and
  // closing one by its key without waiting. Unset: nothing opens or closes.
  std::function<Result<std::string>()> new_window_key;
  std::function<void(const std::string& key, const std::string& url)> open_sheet;
  std::function<void(const std::string& key)> close_sheet;
  // The run's analytics client.
  Analytics* analytics = nullptr;
  // The run's media engine and the keys of the own share's previews.
  Engine* engine = nullptr;
  SharePreviews* previews = nullptr;
  // The running game's program path, "" when none (unset: none); its windows are marked
  // among the share sources.
  std::function<std::string()> game_exe;
};

// One operation: the arguments as the page gave them in, the result as JSON text out ("" for
// an operation without a result, which the page sees as null).
using Handler = std::function<Result<std::string>(const Context& ctx, const Json& args)>;

struct Op {
  std::string name;
  // Its row as a reader compares it with the page contract: the arguments, then the request
  // (or what the operation does), the body and the result, each on a line of its own. Only
  // the table's dump reads it, so it is written when asked and the running program holds
  // none of its text.
  std::function<std::vector<std::string>()> shape;
  Handler run;
};

// The operation's name, then its shape, each line indented.
std::string Paragraph(const Op& op);

class Registry {
 public:
  // A name added twice is a programming error: it aborts at start-up.
  void Add(Op op);
  const Op* Find(std::string_view name) const;
  // In byte order of name.
  std::vector<const Op*> All() const;

  // An unknown name fails with "unknown operation %q".
  Result<std::string> Call(const Context& ctx, std::string_view name, const Json& args) const;

  // Every operation with its shape, in byte order of name.
  std::string Dump() const;

 private:
  std::map<std::string, Op, std::less<>> ops_;
};

// The groups, one per area of the page contract.
void AddMessageOperations(Registry& r);    // messages, threads, reactions, polls, posts, pins, ...
void AddGatewayOperations(Registry& r);    // typing, views, member lists
void AddFileOperations(Registry& r);       // files and attachments
void AddCommunityOperations(Registry& r);  // guilds, roles, members, channels, invites, profile
void AddSessionOperations(Registry& r);    // sign-in forwarders, log-out, reconnect, server
void AddAccountOperations(Registry& r);    // account, administration, community, environments, log
void AddProfileOperations(Registry& r);    // profile, badges, emoji, shop, plan, currency, gifts
void AddAppOperations(Registry& r);        // apps, commands, webhooks, links
void AddSocialOperations(Registry& r);     // friends, groups, notifications, theme, showcase, GIFs
void AddTwoFactorOperations(Registry& r);  // second steps, TOTP, passkey names, recovery codes
void AddVoiceOperations(Registry& r);      // calls, stage, microphone, devices, keys, sharing, cues, war cry
void AddCallKeyOperations(Registry& r);    // frame keys, call keys, share previews
void AddAnalyticsOperations(Registry& r);  // the page's consent switches and its analytics client

// All operations of this build.
const Registry& PageOperations();

}  // namespace orvy::shell::ops
