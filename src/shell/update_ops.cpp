// The page's operations of updates and the application preferences they share.
#include "shell/app.h"
#include "shell/operations.h"

namespace orvy::shell {

namespace {

// An operation without arguments; its shape is {what it does, its result}.
void AddPlain(Operations& ops, const char* name, std::function<Result<std::string>(Updates&)> fn,
              std::vector<std::string> shape) {
  // The handler captures name as a bare pointer, so it must outlive ops; the callers pass string
  // literals. shape needs at least two entries, as at() throws on a missing one.
  ops.Add(
      name,
      [name, fn = std::move(fn)](App& app, const Json& args) -> Result<std::string> {
        // Counted before fn runs, so a call with stray arguments has no effect on the updates.
        ORVY_TRY(WantArgs(name, args, 0));
        return fn(app.updates());
      },
      {"args: none", shape.at(0), "result: " + shape.at(1)});
}

}  // namespace

void AddUpdateOperations(Operations& ops) {
  AddPlain(
      ops, "StartupUpdateCheck", [](Updates& u) -> Result<std::string> { return JsonText(u.StartupUpdateCheck()); },
      {"before Boot: checks the feed and, with automatic updates on, stages a newer release and restarts into it",
       "{\"status\": \"skipped\" | \"none\" | \"error\" | \"restarting\", \"message\", \"version\"}; never fails"});
  AddPlain(
      ops, "InstallUpdate",
      [](Updates& u) -> Result<std::string> {
        // A failure goes back to the page as this operation's error; success is an empty text.
        ORVY_TRY(u.InstallUpdate());
        return std::string();
      },
      {"stages the known release when needed and restarts into it",
       "none; \"no update is waiting\" when no release is known"});
  AddPlain(
      ops, "RestartForUpdate",
      [](Updates& u) -> Result<std::string> {
        // The answer is an empty text whatever the call did, so it does not tell the page whether
        // a restart follows.
        u.RestartForUpdate();
        return std::string();
      },
      {"the answer to \"update:idle\": restarts into the staged build while the program is still out of use",
       "none"});
  AddPlain(
      ops, "UpdateState", [](Updates& u) -> Result<std::string> { return JsonText(u.UpdateState()); },
      {"the staging the page shows, else the known release", "{\"state\", \"version\"[, \"received\", \"total\"]}"});
  // A fixed error that does not touch Updates.
  AddPlain(
      ops, "OpenSystemUpdates", [](Updates&) -> Result<std::string> { return Error("Orvy updates itself here"); },
      {"the system's software updates", "always fails with \"Orvy updates itself here\""});
  // The word false is already JSON text, so it skips the JsonText that AutoUpdate's bool goes
  // through.
  AddPlain(
      ops, "UpdatesBySystem", [](Updates&) -> Result<std::string> { return std::string("false"); },
      {"whether the system installs Orvy's updates", "false"});
  // The bool is wrapped in Json first, so the page gets a JSON boolean.
  AddPlain(
      ops, "AutoUpdate", [](Updates& u) -> Result<std::string> { return JsonText(Json(u.AutoUpdate())); },
      {"whether updates install themselves (\"auto_update\" of app.json, on when unset)", "a boolean"});
  AddPlain(
      ops, "Version", [](Updates& u) -> Result<std::string> { return JsonText(Json(u.Version())); },
      {"the running build's version", "a text"});

  ops.Add(
      "SetAutoUpdate",
      [](App& app, const Json& args) -> Result<std::string> {
        // The count comes first because the lines below index args[0] without checking that it
        // exists.
        ORVY_TRY(WantArgs("SetAutoUpdate", args, 1));
        // Strictly a boolean: a null here would switch updates off without anyone asking.
        if (!args[0].is_boolean()) return ops::ArgError("SetAutoUpdate", 0, "on", ops::MustBe("a boolean"));
        // get would throw on another type; the check above has ruled that out.
        app.updates().SetAutoUpdate(args[0].get<bool>());
        return std::string();
      },
      {"args: on (boolean)", "stores \"auto_update\"; switching on starts a feed check; anything but a boolean is refused",
       "result: none"});
  ops.Add(
      "NotifyUpdate",
      [](App& app, const Json& args) -> Result<std::string> {
        // Exactly three, matching the size of text and kNames below; the loop relies on all three
        // being the same.
        ORVY_TRY(WantArgs("NotifyUpdate", args, 3));
        std::string text[3];
        // In argument order: the index picks both the argument and the name it is read under, so i
        // = 2 reads "body".
        static constexpr const char* kNames[] = {"version", "title", "body"};
        for (size_t i = 0; i < 3; ++i) {
          auto v = ops::ReadArg<std::string>("NotifyUpdate", args, i, kNames[i]);
          // The first argument that cannot be read ends the call. Since all three are read before
          // NotifyUpdate runs, a bad body posts nothing even when version and title were fine.
          if (!v.ok()) return v.error();
          text[i] = std::move(*v);
        }
        app.updates().NotifyUpdate(text[0], text[1], text[2]);
        return std::string();
      },
      {"args: version, title, body (text)", "posts a system notification, once per staged version",
       "result: none"});
}

}  // namespace orvy::shell
