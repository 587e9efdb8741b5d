// The page operations: one table from name to handler, which the bound service dispatches on.
// Each group of operations adds its rows in its own file (AddBootOperations, ...); the table
// is built once, before the desktop exists, and only read afterwards, so lookups need no lock.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "shell/ops/args.h"

namespace orvy::shell {

class App;
using Json = nlohmann::ordered_json;

// One page operation: its positional arguments (a JSON array, as the page gave them) in, the
// result as JSON text out ("" for an operation without a result). Runs on a worker thread,
// at the same time as any other operation.
using Operation = std::function<Result<std::string>(App& app, const Json& args)>;

class Operations {
 public:
  // A name added twice is a programming error: it aborts at start-up. `shape` says, a line
  // each, its arguments, what it does and its result, for the dump.
  void Add(std::string name, Operation op, std::vector<std::string> shape = {});
  const Operation* Find(std::string_view name) const;
  std::vector<std::string> Names() const;
  // Empty when the operation was added without one.
  std::vector<std::string> Shape(std::string_view name) const;

 private:
  std::map<std::string, Operation, std::less<>> ops_;
  std::map<std::string, std::vector<std::string>, std::less<>> shapes_;
};

// Every page operation of this build.
const Operations& PageOperations();

// The groups.
void AddBootOperations(Operations& ops);
// Google and passkey sign-ins in the browser, and their cancels.
void AddBrowserSignInOperations(Operations& ops);
// Staged uploads: UploadStart, UploadSend, UploadCancel.
void AddUploadOperations(Operations& ops);
// Voice notes: VoiceNoteStart, VoiceNoteStop, VoiceNoteCancel, VoiceNoteDiscard, VoiceNoteSend.
void AddVoiceNoteOperations(Operations& ops);
// Updates and the automatic-update preference: StartupUpdateCheck, InstallUpdate, ...
void AddUpdateOperations(Operations& ops);
// The system's notifications: Notify.
void AddNotifyOperations(Operations& ops);
// The running game and the activity switch: RunningGame, ShareActivity, SetShareActivity.
void AddActivityOperations(Operations& ops);
// The features this system does not have, with their fixed answers: the in-game overlay,
// starting with the system, the Broadcast noise filter, restarting as administrator.
void AddFixedOperations(Operations& ops);
// The diagnostics bundle: DiagnosticsAvailable, DiagnosticsShare.
void AddDiagnosticsOperations(Operations& ops);
// The rows and binders of the page contract (shell/ops), on App's Core and desktop.
void AddTableOperations(Operations& ops);
// Every page operation, one per paragraph in byte order of name: the table's with their rows,
// the hand-written ones marked as such.
std::string DumpOperations();

// Argument helpers for handlers: a clear error for a missing argument or one of another type.
using ops::WantArgs;
Result<std::string> TextArg(std::string_view op, const Json& args, size_t index);

// A JSON value as the page receives it (text that is not UTF-8 is replaced, never thrown on).
std::string JsonText(const Json& value);

}  // namespace orvy::shell
