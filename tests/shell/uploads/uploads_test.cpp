// Staged uploads: the names on disk, the form fields, starting, the chunk route, letting
// idle uploads go and the sweep.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/ops/out_message.h"
#include "uploads_fixture.h"

namespace orvy::shell {
namespace {

namespace fs = std::filesystem;
using testing::UploadsFixture;

// The extension goes into a file name on disk, so it is kept just when it is plain: eight letters
// pass, nine do not, and neither do a quote, a line break or a non-ASCII letter. Mp4Name is for
// the name shown to the service and cuts at the last dot even where StagedExt gives nothing. For
// both, a dot in a folder's name does not count.
TEST(StagedNames, ExtensionsAndMp4Names) {
  struct Case {
    std::string name, ext, mp4;
  } cases[] = {
      {"clip.MOV", ".MOV", "clip.mp4"},
      {"a.tar.gz", ".gz", "a.tar.mp4"},
      {"notes", "", "notes.mp4"},
      {"photo.", "", "photo.mp4"},
      {"x.abcdefgh", ".abcdefgh", "x.mp4"},
      {"x.abcdefghi", "", "x.mp4"},
      {"caf\xC3\xA9.jp\xC3\xA9", "", "caf\xC3\xA9.mp4"},
      {"holiday.final.MOV", ".MOV", "holiday.final.mp4"},
      {"dir.d/file", "", "dir.d/file.mp4"},
      {"../../etc/passwd", "", "../../etc/passwd.mp4"},
      {"a.b/c", "", "a.b/c.mp4"},
      {"x.j\"g", "", "x.mp4"},
      {"x.mp\r\n4", "", "x.mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StagedExt(c.name), c.ext) << c.name;
    EXPECT_EQ(Mp4Name(c.name), c.mp4) << c.name;
  }
}

TEST(OutMessageFields, Table) {
  using Fields = std::map<std::string, std::string>;
  // A message with nothing set still gives the content field, so the form is never empty.
  ops::OutMessage plain;
  // Has a value in each kind of field. The nonce and the sticker id do not appear in the result,
  // and the tags are joined with commas into one value.
  ops::OutMessage full;
  full.content = "hi";
  full.thread_id = "9";
  full.reply_to = "8";
  full.reply_mention = true;
  full.title = "T";
  full.tag_ids = {"1", "2", "3"};
  full.nonce = "n";
  full.sticker_id = "s";
  // also_in_channel goes along with thread_id and reply_mention with reply_to, each written out
  // even when false; without its partner neither appears, as the plain message shows.
  ops::OutMessage thread_only;
  thread_only.thread_id = "9";
  thread_only.also_in_channel = true;
  EXPECT_EQ(ops::Fields(plain), (Fields{{"content", ""}}));
  EXPECT_EQ(ops::Fields(full), (Fields{{"content", "hi"},
                                       {"thread_id", "9"},
                                       {"also_in_channel", "false"},
                                       {"reply_to", "8"},
                                       {"reply_mention", "true"},
                                       {"title", "T"},
                                       {"tag_ids", "1,2,3"}}));
  EXPECT_EQ(ops::Fields(thread_only), (Fields{{"content", ""}, {"thread_id", "9"}, {"also_in_channel", "true"}}));
}

class Start : public UploadsFixture {};

TEST_F(Start, Table) {
  // The poster's size may be 0 to 1048576 bytes, the upper end included. One bad size, a missing
  // channel or an empty list refuses the whole upload with the same text.
  struct Case {
    std::string name, channel;
    std::vector<UploadFile> files;
    std::string error;  // "" for success
  } cases[] = {
      {"poster of 1 MiB", "7", {{"a.mov", "video/quicktime", 10, 1048576, false}}, ""},
      {"poster one byte more", "7", {{"a.mov", "video/quicktime", 10, 1048577, false}}, "nothing to upload"},
      {"poster of -1", "7", {{"a.mov", "video/quicktime", 10, -1, false}}, "nothing to upload"},
      {"negative size", "7", {{"a.bin", "", -1, 0, false}}, "nothing to upload"},
      {"no channel", "", {{"a.bin", "", 1, 0, false}}, "nothing to upload"},
      {"no files", "7", {}, "nothing to upload"},
  };
  for (const auto& c : cases) {
    auto id = uploads().Start(c.channel, {}, c.files, 0);
    if (c.error.empty()) {
      ASSERT_TRUE(id.ok()) << c.name << ": " << id.error().text();
      // 32 hexadecimal digits hold 16 bytes, and an id of such characters can be used as a folder
      // name and in a path without escaping.
      EXPECT_EQ(id->size(), 32u);
      EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    } else {
      ASSERT_FALSE(id.ok()) << c.name;
      EXPECT_EQ(id.error().text(), c.error) << c.name;
    }
  }
}

// Nothing of a file's name reaches the disk but its accepted extension: the first becomes 0.MOV,
// with 0.MOV.poster beside it, and the second just 1, since its extension is not ASCII.
TEST_F(Start, CreatesThePrivateFolderAndEmptyFilesNamedByIndex) {
  std::vector<UploadFile> files = {
      {"../../evil\r\n\".MOV", "video/quicktime", 5, 3, true},
      {"caf\xC3\xA9.jp\xC3\xA9", "image/jpeg", 0, 0, false},
      {"clip.mp4", "video/mp4", 2, 0, false},
  };
  auto id = uploads().Start("7", {}, files, 0);
  ASSERT_TRUE(id.ok()) << id.error().text();
  fs::path dir = folder(*id);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0.MOV", "0.MOV.poster", "1", "2.mp4"}));
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The mask keeps the permission bits and drops those for the kind of file. The owner alone may
  // enter the folder or read and write its files.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& n : names) {
    ASSERT_EQ(stat((dir / n).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << n;
    // Start creates the files empty, so even a file of size 0 is there to be sent.
    EXPECT_EQ(st.st_size, 0) << n;
  }
  // The same files started again must not share a folder with the first upload, or their chunks
  // would mix.
  EXPECT_NE(uploads().Start("7", {}, files, 0).value_or(""), *id) << "each upload its own id";
}

TEST(StartWithoutFolder, NoCacheFolder) {
  Uploads u("", nullptr);
  // The request itself is valid, one file of one byte, so the error can come from nothing but the
  // folder.
  auto id = u.Start("7", {}, {{"a", "", 1, 0, false}}, 0);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().text(), "the files could not be staged: no cache folder");
}

TEST(StartWithoutFolder, AFileThatCannotBeCreatedRemovesTheFolder) {
  // The folder's path fits the system's limit, its files' paths do not.
  orvy::testing::TempDir tmp;
  fs::path base = tmp.path();
  // The upload's folder adds a slash and 32 digits, 4055 + 33 = 4088, and fits in Linux's limit of
  // 4096. The file adds "/0.abcdefgh", 11 more, and at 4099 does not.
  const size_t want = 4055;
  // Builds the path from names of at most 200 characters, as a single name has a lower limit of
  // its own. Each step adds a slash and the name; the check after the loop catches a length that
  // cannot be hit exactly.
  while (base.string().size() + 1 < want) {
    size_t left = want - base.string().size() - 1;
    base /= std::string(std::min<size_t>(left, 200), 'd');
  }
  ASSERT_EQ(base.string().size(), want);
  Uploads u(base.string(), nullptr);
  auto id = u.Start("7", {}, {{"a.abcdefgh", "", 1, 0, false}}, 0);
  ASSERT_FALSE(id.ok());
  // rfind with position 0 looks for the text at the very start and nowhere else, so this tests a
  // prefix. The system's own reason follows it.
  EXPECT_EQ(id.error().text().rfind("the files could not be staged: create ", 0), 0u) << id.error().text();
  EXPECT_NE(id.error().text().find("too long"), std::string::npos) << id.error().text();
  // is_empty throws if the path is missing, so this also shows that Start made the base folder and
  // left it in place.
  EXPECT_TRUE(fs::is_empty(base)) << "the upload's folder is gone";
  EXPECT_TRUE(u.Ids().empty());
}

class ChunkRoute : public UploadsFixture {};

// The rows share one upload and run in order, so each answer depends on the chunks before it; a
// new row belongs where the file has the length it expects. Rows that are refused leave the length
// as it was.
TEST_F(ChunkRoute, Table) {
  auto id = uploads().Start("7", {}, {{"a.bin", "", 10, 0, false}, {"b.mov", "video/quicktime", 3, 4, false}}, 0);
  ASSERT_TRUE(id.ok());
  const std::string u = "/orvy/upload/" + *id;
  struct Case {
    std::string name, method, path, query, body;
    int status;
    std::string answer;
    // A chunk that is refused or out of place must not have its body read at all, and one that is
    // too long is read just up to the declared size.
    size_t read;  // bytes of the body the route took
  } cases[] = {
      {"GET", "GET", u + "/0", "offset=0", "abc", 405, "method not allowed\n", 0},
      {"PUT", "PUT", u + "/0", "offset=0", "abc", 405, "method not allowed\n", 0},
      {"third part not poster", "POST", u + "/0/cover", "offset=0", "abc", 404, "the upload is gone\n", 0},
      {"fourth part", "POST", u + "/1/poster/x", "offset=0", "abc", 404, "the upload is gone\n", 0},
      {"no index", "POST", u, "offset=0", "abc", 404, "the upload is gone\n", 0},
      {"unknown id", "POST", "/orvy/upload/0123456789abcdef0123456789abcdef/0", "offset=0", "a", 404,
       "the upload is gone\n", 0},
      {"index out of range", "POST", u + "/2", "offset=0", "a", 404, "the upload is gone\n", 0},
      {"index not decimal", "POST", u + "/+1", "offset=0", "a", 404, "the upload is gone\n", 0},
      {"index negative", "POST", u + "/-1", "offset=0", "a", 404, "the upload is gone\n", 0},
      {"no poster", "POST", u + "/0/poster", "offset=0", "a", 404, "the upload is gone\n", 0},
      {"missing offset", "POST", u + "/0", "", "a", 400, "invalid offset\n", 0},
      {"malformed offset", "POST", u + "/0", "offset=1x", "a", 400, "invalid offset\n", 0},
      {"empty offset", "POST", u + "/0", "offset=", "a", 400, "invalid offset\n", 0},
      {"huge offset", "POST", u + "/0", "offset=99999999999999999999", "a", 400, "invalid offset\n", 0},
      {"first chunk", "POST", u + "/0", "x=1&offset=0", "abcd", 200, "{\"size\":4}\n", 4},
      {"early chunk", "POST", u + "/0", "offset=6", "ghij", 200, "{\"size\":4}\n", 0},
      {"repeated chunk", "POST", u + "/0", "offset=0", "abcd", 200, "{\"size\":4}\n", 0},
      {"negative offset", "POST", u + "/0", "offset=-1", "abcd", 200, "{\"size\":4}\n", 0},
      {"longer than the rest", "POST", u + "/0", "offset=4", "efghijKLMN", 200, "{\"size\":10}\n", 6},
      {"complete file", "POST", u + "/0", "offset=10", "more", 200, "{\"size\":10}\n", 0},
      {"late chunk", "POST", u + "/0", "offset=4", "efgh", 200, "{\"size\":10}\n", 0},
      {"poster", "POST", u + "/1/poster", "offset=0", "JPEG!", 200, "{\"size\":4}\n", 4},
  };
  for (const auto& c : cases) {
    // A count that no row expects, so a call that left it unset would fail the comparison.
    size_t read = 99;
    testing::Answer a = Chunk(c.path, c.query, c.body, c.method.c_str(), &read);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.answer) << c.name;
    EXPECT_EQ(read, c.read) << c.name;
    EXPECT_EQ(a.type, c.status == 200 ? "application/json" : "text/plain; charset=utf-8") << c.name;
  }
  // From offset 4 the route took "efghij", the 6 bytes missing from 10, and left "KLMN". The early
  // "ghij" at offset 6 was not written, as the file then had 4 bytes; the answer told the sender
  // to go on from there.
  EXPECT_EQ(testing::ReadFile(folder(*id) / "0.bin"), "abcdefghij");
  // The poster was declared with 4 bytes, so the fifth of "JPEG!" is dropped.
  EXPECT_EQ(testing::ReadFile(folder(*id) / "1.mov.poster"), "JPEG");
}

TEST_F(ChunkRoute, OneRequestTakesAtMostOneMiB) {
  // Two full MiB and 5 bytes, 2097157 in all, so three requests are needed and the last is a short
  // one.
  const int64_t size = (1 << 20) * 2 + 5;
  auto id = uploads().Start("7", {}, {{"big.bin", "", size, 0, false}}, 0);
  ASSERT_TRUE(id.ok());
  std::string data(static_cast<size_t>(size), '\0');
  // i * 7 alone would repeat every 256 bytes; the second term shifts the pattern by one with each
  // 4 KiB, so blocks mixed up within one MiB show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  // The whole file is offered at once and the route stops after 1048576 bytes. The size it answers
  // is the offset of the next request.
  testing::Answer a = Put(*id, "0", 0, data);
  EXPECT_EQ(a.body, "{\"size\":1048576}\n");
  a = Put(*id, "0", 1 << 20, data.substr(1 << 20));
  EXPECT_EQ(a.body, "{\"size\":2097152}\n");
  a = Put(*id, "0", 2 << 20, data.substr(2 << 20));
  EXPECT_EQ(a.body, "{\"size\":2097157}\n");
  // Compared inside EXPECT_TRUE so that a failure does not print two files of 2 MiB.
  EXPECT_TRUE(testing::ReadFile(folder(*id) / "0.bin") == data);
  // Staging reports: the first counted write, then the final one when every byte is in.
  auto staged = events("staging");
  ASSERT_GE(staged.size(), 2u);
  EXPECT_GT(staged.front().done, 0);
  EXPECT_LE(staged.front().done, 1 << 20);
  EXPECT_EQ(staged.back().done, size);
  EXPECT_EQ(staged.back().total, size);
  EXPECT_EQ(staged.back().id, *id);
}

TEST_F(ChunkRoute, AGoneOrSendingUploadTakesNoChunk) {
  auto id = uploads().Start("7", {}, {{"a.bin", "", 4, 0, false}}, 0);
  ASSERT_TRUE(id.ok());
  // Cancel removes the folder before it returns, so the chunk that follows finds neither the
  // upload nor a file to write to.
  uploads().Cancel(*id);
  EXPECT_FALSE(fs::exists(folder(*id)));
  testing::Answer a = Put(*id, "0", 0, "abcd");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "the upload is gone\n");
  uploads().Cancel(*id);  // again: nothing
}

class Idle : public UploadsFixture {};

TEST_F(Idle, UploadsUntouchedForMoreThanAnHourGoAtTheNextStart) {
  // The fixture's clock, now, counts in nanoseconds, so an hour is 3.6 million million of them and
  // the test can step over the border by a single one.
  const int64_t hour = int64_t{3600} * 1'000'000'000;
  std::vector<UploadFile> one = {{"a.bin", "", 4, 0, false}};
  auto old = uploads().Start("7", {}, one, 0);
  auto touched = uploads().Start("7", {}, one, 0);
  ASSERT_TRUE(old.ok() && touched.ok());
  // At half an hour the chunk resets the idle time of one upload. At one hour the other has been
  // idle for exactly an hour and this one for half of it.
  now += hour / 2;
  EXPECT_EQ(Put(*touched, "0", 0, "ab").status, 200);  // a chunk touches it
  now += hour / 2;
  // Idle uploads are looked for when another one starts; moving the clock alone removes nothing.
  ASSERT_TRUE(uploads().Start("7", {}, one, 0).ok());
  EXPECT_TRUE(uploads().Known(*old)) << "one hour exactly is not more than one hour";
  now += 1;
  ASSERT_TRUE(uploads().Start("7", {}, one, 0).ok());
  EXPECT_FALSE(uploads().Known(*old));
  EXPECT_FALSE(fs::exists(folder(*old)));
  EXPECT_TRUE(uploads().Known(*touched));
  // The touched upload and the two started since then are left; the old one is gone.
  EXPECT_EQ(uploads().Ids().size(), 3u);
}

class Sweep : public UploadsFixture {};

TEST_F(Sweep, SparesRegisteredIds) {
  auto id = uploads().Start("7", {}, {{"a.bin", "", 4, 0, false}}, 0);
  ASSERT_TRUE(id.ok());
  // Leftovers of both kinds, a folder with something in it and a loose file. Neither name is a
  // registered id, so the sweep takes both.
  fs::create_directories(folder("0123abcd") / "sub");
  std::ofstream(folder("stray.bin")) << "x";
  uploads().SweepLeftovers();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder(""))) left.push_back(e.path().filename().string());
  // The registered upload stays although no chunk has come for it yet: being known is what counts,
  // not what its folder holds.
  EXPECT_EQ(left, std::vector<std::string>{*id});
  EXPECT_TRUE(fs::exists(folder(*id) / "0.bin"));
}

// Every file of a folder, links and all, relative to it.
std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> out;
  // The iterator lists a link to a folder but does not go into it, so the files behind a link are
  // not counted as the folder's own.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Sweep, NeverFollowsALinkInsideTheFolder) {
  fs::path other = tmp_.path() / "other";
  fs::create_directories(other / "deep");
  std::ofstream(other / "keep.txt") << "mine";
  std::ofstream(other / "deep" / "keep2.txt") << "mine";
  fs::create_directories(folder("left") / "sub");
  // Links at the top of the uploads folder, to a folder and to a file, and one two levels down.
  // Each must be removed as a link, since a removal that went through it would delete the files in
  // other.
  fs::create_directory_symlink(other, folder("dirlink"));
  fs::create_symlink(other / "keep.txt", folder("filelink"));
  fs::create_directory_symlink(other, folder("left") / "sub" / "inner");
  uploads().SweepLeftovers();
  EXPECT_TRUE(Tree(folder("")).empty());
  EXPECT_EQ(Tree(other), (std::vector<std::string>{"deep", "deep/keep2.txt", "keep.txt"}));
}

// An uploads folder that is a link, or someone else's, is refused whole: nothing of it
// swept, nothing staged in it.
TEST_F(Sweep, RefusesALinkedOrForeignFolder) {
  struct Case {
    const char* name;
    bool link;
    uid_t owner;  // 0: ours
    mode_t mode;
    const char* error;
  } cases[] = {
      {"link to a folder of ours", true, 0, 0700, "a symbolic link"},
      {"another user's", false, 65534, 0700, "owned by another user"},
      {"writable by others", false, 0, 0777, "writable by group or others"},
  };
  const fs::path up = tmp_.path() / "uploads";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path other = tmp_.path() / "other";
    // Each row starts from fresh folders. Where uploads is still a link, remove_all takes the link
    // away and not what it points to.
    fs::remove_all(other);
    fs::remove_all(up);
    fs::create_directories(other / "sub");
    std::ofstream(other / "photo.jpg") << "precious";
    std::ofstream(other / "sub" / "notes.txt") << "precious";
    if (c.link) {
      fs::create_directory_symlink(other, up);
    } else {
      // Without a link the folder itself becomes the uploads folder, and other is set to its new
      // place so that the checks below look at the same files in both cases.
      fs::rename(other, up);
      other = up;
    }
    if (c.owner != 0) {
      if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder away";
      ASSERT_EQ(::chown(other.c_str(), c.owner, c.owner), 0);
    }
    // The mode is set by chmod because the umask would take bits away from 0777 at creation. For
    // the link it acts on the target, which is ours and closed to others, so the link alone must
    // be the reason for refusing.
    ASSERT_EQ(::chmod(other.c_str(), c.mode), 0);
    uploads().SweepLeftovers();
    // The sweep gives no error to test, so its refusal shows in the files that are still there.
    EXPECT_EQ(Tree(other), (std::vector<std::string>{"photo.jpg", "sub", "sub/notes.txt"}));
    auto id = uploads().Start("7", {}, {{"a.bin", "", 4, 0, false}}, 0);
    ASSERT_FALSE(id.ok());
    // The general text says that staging failed and the row's text says why; both must be in the
    // error, so a refusal for another reason does not pass.
    EXPECT_NE(id.error().text().find(kNotStaged), std::string::npos) << id.error().text();
    EXPECT_NE(id.error().text().find(c.error), std::string::npos) << id.error().text();
    // Start must check the folder before it creates anything, so no folder for the new upload may
    // appear beside the old files.
    EXPECT_EQ(Tree(other), (std::vector<std::string>{"photo.jpg", "sub", "sub/notes.txt"}));
    fs::remove_all(up);
  }
}

}  // namespace
}  // namespace orvy::shell
