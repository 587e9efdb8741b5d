// The upload operations as the page calls them, and the chunk route in its place in the
// local route chain, on the shell with a FakeDesktop.
#include <gtest/gtest.h>

#include <filesystem>

#include "shell_run.h"

namespace orvy::shell {
namespace {

using nlohmann::ordered_json;
using testing::ShellRun;

// The request goes in through the desktop's Fetch, not straight to the chunk route, so whatever
// stands earlier in the local chain gets to answer first.
platform::HttpResponse PostChunk(ShellRun& run, const std::string& url, std::string_view body,
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  platform::HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.body = platform::ViewSource(body);
  for (auto& [n, v] : headers) r.headers.Add(n, v);
  return run.desktop()->Fetch(std::move(r));
}

TEST(UploadOps, ArgumentsStartChunksThroughTheChainAndCancel) {
  ShellRun run({});
  // The rows go from the outside in: the count of arguments, the message, the list of files, one
  // file's field. The last row has well-formed arguments and is refused by the upload code itself,
  // because its list is empty.
  struct Bad {
    ordered_json args;
    std::string error;
  } bad[] = {
      {ordered_json::array({"7", {{"content", "x"}}}), "UploadStart takes 4 arguments, not 2"},
      {ordered_json::array({"7", {{"content", 1}}, ordered_json::array(), 0}),
       "UploadStart: argument 2 (message) must be an OutMessage: \"content\" must be a text"},
      {ordered_json::array({"7", {{"content", "x"}}, {{"name", "a"}}, 0}),
       "UploadStart: argument 3 (files) must be a list of UploadFile objects"},
      {ordered_json::array({"7", {{"content", "x"}}, ordered_json::array({{{"size", "big"}}}), 0}),
       "UploadStart: argument 3 (files) must be an UploadFile: \"size\" must be an integer"},
      {ordered_json::array({"7", {{"content", "x"}}, ordered_json::array(), 0}), "nothing to upload"},
  };
  for (const auto& b : bad) {
    ordered_json reply = run.Call("UploadStart", b.args);
    EXPECT_EQ(reply["error"]["message"], b.error) << reply.dump();
  }

  // An unknown key such as "extra" is ignored, and a key left out, here the poster's, does not
  // stop the start.
  ordered_json files = ordered_json::array({{{"name", "a.txt"}, {"mime", "text/plain"}, {"size", 5}, {"extra", 1}}});
  ordered_json started = run.Call("UploadStart", ordered_json::array({"7", {{"content", "hi"}}, files, 0}));
  ASSERT_TRUE(started.contains("result")) << started.dump();
  std::string id = started["result"];
  const std::string url = "orvyapp://localhost/orvy/upload/" + id + "/0?offset=0";

  platform::HttpResponse refused = PostChunk(run, url, "hello", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(refused.status, 403) << "the gate stands before the chunk route";
  platform::HttpResponse taken = PostChunk(run, url, "hello", {{"Origin", "orvyapp://localhost"}});
  EXPECT_EQ(taken.status, 200);
  EXPECT_EQ(taken.body, "{\"size\":5}\n");
  // "uploadx" begins like the chunk route's path but is another name, so the route must match the
  // whole segment and let this request pass on.
  EXPECT_EQ(PostChunk(run, "orvyapp://localhost/orvy/uploadx/" + id, "x").status, 404) << "the assets' answer";

  // The folder bears the upload's id, and the file its index plus the extension of its name: a.txt
  // at index 0 becomes 0.txt.
  std::filesystem::path folder = std::filesystem::path(run.config_dir()) / "uploads" / id;
  EXPECT_TRUE(std::filesystem::exists(folder / "0.txt"));
  EXPECT_EQ(run.Call("UploadCancel", ordered_json::array({id})).dump(), R"({"result":null})");
  EXPECT_FALSE(std::filesystem::exists(folder));
  // Cancelling an unknown id is answered like a real cancel, so the page may cancel without
  // knowing whether the upload still exists.
  EXPECT_EQ(run.Call("UploadCancel", ordered_json::array({"nobody"})).dump(), R"({"result":null})");
  // Sending is stricter than cancelling: a cancelled id gives an error, not a null result.
  ordered_json gone = run.Call("UploadSend", ordered_json::array({id}));
  EXPECT_EQ(gone["error"]["message"], "the upload is gone") << gone.dump();
  EXPECT_EQ(run.Quit(), 0);
}

}  // namespace
}  // namespace orvy::shell
