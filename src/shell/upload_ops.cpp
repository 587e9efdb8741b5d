// The page operations of staged uploads: announce the files, send the message, cancel.
#include "shell/app.h"
#include "shell/operations.h"

namespace orvy::shell {

namespace {

using ops::PageType;

// One announced file; keys the page sends that are not ours are ignored.
Result<UploadFile> ReadFile(const Json& v) {
  if (!v.is_object()) return ops::MustBe("an UploadFile object");
  UploadFile f;
  // Reads one key into a field. A missing key leaves the field's default and counts as success; a
  // value of the wrong type gives an error that names the key.
  auto get = [&v](const char* key, auto& out) -> Status {
    auto it = v.find(key);
    if (it == v.end()) return Ok();
    auto r = PageType<std::decay_t<decltype(out)>>::Read(*it);
    if (!r.ok()) return Error("\"" + std::string(key) + "\" " + r.error().text());
    out = std::move(*r);
    return Ok();
  };
  // The five reads run before the loop looks at the first status, and the first failure in this
  // order is the one reported.
  for (Status s : {get("name", f.name), get("mime", f.mime), get("size", f.size), get("poster", f.poster),
                   get("spoiler", f.spoiler)}) {
    if (!s.ok()) return Error("must be an UploadFile: " + s.error().text());
  }
  return f;
}

Result<std::vector<UploadFile>> ReadFiles(const Json& v) {
  std::vector<UploadFile> files;
  // null reads as an empty list, which Uploads::Start then refuses as "nothing to upload".
  if (v.is_null()) return files;
  if (!v.is_array()) return ops::MustBe("a list of UploadFile objects");
  for (const Json& item : v) {
    auto f = ReadFile(item);
    // One bad entry fails the whole list, so an upload is not started with part of its files.
    if (!f.ok()) return f.error();
    files.push_back(std::move(*f));
  }
  return files;
}

}  // namespace

// Registers the three operations. They check the argument count before reading by position; the id
// that UploadStart returns is what the other two take.
void AddUploadOperations(Operations& ops) {
  ops.Add("UploadStart", [](App& app, const Json& args) -> Result<std::string> {
    ORVY_TRY(WantArgs("UploadStart", args, 4));
    auto channel = ops::ReadArg<std::string>("UploadStart", args, 0, "channel");
    if (!channel.ok()) return channel.error();
    auto message = ops::ReadArg<ops::OutMessage>("UploadStart", args, 1, "message");
    if (!message.ok()) return message.error();
    auto files = ReadFiles(args[2]);
    // ReadFiles knows nothing of its caller, so the operation, position and argument name are
    // added here.
    if (!files.ok()) return ops::ArgError("UploadStart", 2, "files", files.error());
    auto limit = ops::ReadArg<int64_t>("UploadStart", args, 3, "limit");
    if (!limit.ok()) return limit.error();
    auto id = app.uploads().Start(*channel, *message, *files, *limit);
    if (!id.ok()) return id.error();
    return JsonText(Json(*id));
  });
  ops.Add("UploadSend", [](App& app, const Json& args) -> Result<std::string> {
    ORVY_TRY(WantArgs("UploadSend", args, 1));
    auto id = TextArg("UploadSend", args, 0);
    if (!id.ok()) return id.error();
    return app.uploads().Send(*id);
  });
  ops.Add("UploadCancel", [](App& app, const Json& args) -> Result<std::string> {
    ORVY_TRY(WantArgs("UploadCancel", args, 1));
    auto id = TextArg("UploadCancel", args, 0);
    if (!id.ok()) return id.error();
    // Cancel has no result: an unknown id is answered like a cancelled one, with an empty text.
    app.uploads().Cancel(*id);
    return std::string();
  });
}

}  // namespace orvy::shell
