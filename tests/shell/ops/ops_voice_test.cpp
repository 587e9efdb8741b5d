// The voice operations on a stand-in engine and the fake chat service: the REST rows, what
// each engine row hands on and answers, the checks of frame and war-cry keys, the page's code
// words for withheld rights, the saved settings, and the sealed share previews, opened by an
// independent implementation of AES-GCM.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "common/base64.h"
#include "fake_engine.h"
#include "ops_fixture.h"
#include "shell/ops/share_previews.h"

namespace orvy::shell::ops {
namespace {

using testing::FakeEngine;

// 16 bytes, unpadded base64url, with "-" and "_" in it.
const std::string kKey = Base64URLEncode(std::string("\xfb\xff\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\xfe", 16));

// OpsFixture is the first base, so ctx_ is already built when the constructor body adds the engine
// and the previews. Both are handed over by address, so they must live as long as calls are made
// through ctx_.
class OpsVoice : public OpsFixture, public ::testing::Test {
 protected:
  OpsVoice() {
    ctx_.engine = &engine_;
    ctx_.previews = &previews_;
  }
  // Folds both outcomes into one text, so a single comparison tells them apart: a success starts
  // with "ok: ", followed by the result (nothing for an operation without an answer), and a
  // failure is the bare error text.
  std::string Reply(const std::string& op, const std::string& args) {
    Result<std::string> r = Call(op, args);
    return r.ok() ? "ok: " + *r : r.error().text();
  }

  FakeEngine engine_;
  SharePreviews previews_;
};

TEST_F(OpsVoice, RestRows) {
  // Every request gets the same 200 with a JSON body, also for the kNone rows, which thereby prove
  // that the operation drops an answer it did receive. The routes must stand before Check makes
  // its first call.
  AnswerEveryRequest();
  // Ids and cursors have to be escaped for their place in the target: "a/b" stays one path segment
  // as a%2Fb, while in the query "c 1&x" becomes c+1%26x. An empty cursor leaves the query out
  // altogether, but an empty status is still sent, as {"status":""}.
  Check({
      {"VoiceMove", R"(["9", "7"])", "POST", "/api/v1/voice/9/move", R"({"channel_id":"7"})", kNone},
      {"VoiceDisconnect", R"(["a/b"])", "DELETE", "/api/v1/voice/a%2Fb", kNoBody, kNone},
      {"VoiceServerMute", R"(["9", true])", "PUT", "/api/v1/voice/9/mute", kNoBody, kNone},
      {"VoiceServerMute", R"(["9", false])", "DELETE", "/api/v1/voice/9/mute", kNoBody, kNone},
      {"VoiceSpeaker", R"(["9"])", "PUT", "/api/v1/voice/9/speaker", kNoBody, kNone},
      {"VoiceToAudience", R"(["9"])", "DELETE", "/api/v1/voice/9/speaker", kNoBody, kNone},
      {"StageAudience", R"(["7", ""])", "GET", "/api/v1/channels/7/audience", kNoBody, kAnswer},
      {"StageAudience", R"(["7", "c 1&x"])", "GET", "/api/v1/channels/7/audience?after=c+1%26x", kNoBody, kAnswer},
      {"EndStage", R"(["7"])", "DELETE", "/api/v1/channels/7/stage", kNoBody, kNone},
      {"SetStageTopic", R"(["7", "we talk"])", "PATCH", "/api/v1/channels/7", R"({"topic":"we talk"})", kNone},
      {"SetChannelStatus", R"(["7", ""])", "PUT", "/api/v1/channels/7/status", R"({"status":""})", kNone},
  });
  // Nothing cleared the engine's call list during the rows, so this one check covers them all.
  EXPECT_TRUE(engine_.calls().empty());
}

// The answers set first are what the fake engine returns. They outlast engine_.Clear(), which is
// why rows far down the table can still expect them.
TEST_F(OpsVoice, EngineRowsHandOnTheirArgumentsAndAnswer) {
  engine_.answers().channel = "7";
  engine_.answers().inputs = std::vector<media::AudioDevice>{{"Mic", true}};
  engine_.answers().outputs = std::vector<media::AudioDevice>{{"Speakers", false}, {"Phones", true}};
  media::ShareSource window;
  window.id = "window:5";
  window.kind = "window";
  window.title = "t";
  window.width = 800;
  window.height = 600;
  // Set so that the ShareSources row can show that the program's path is not passed to the page:
  // the expected JSON there has no such field.
  window.exe = "/usr/bin/t";
  engine_.answers().sources = std::vector<media::ShareSource>{window};
  struct Case {
    std::string op, args, call, result;
  };
  // `call` is the line the fake engine notes for the operation, empty where it notes none. Lists
  // may be noted by their length: WarCryArm with ["7", "8"] ends in 2, and WarCryKeys with one
  // entry in "keys" ends in 1. The id 18446744073709551615 is the largest unsigned 64-bit number,
  // which would lose digits if it passed through a double or a signed integer.
  const Case cases[] = {
      {"VoiceJoin", R"(["7"])", "Join 7", ""},
      {"VoiceJoinAudience", R"(["8"])", "JoinAudience 8", ""},
      {"VoiceLeave", "[]", "Leave", ""},
      {"VoiceChannel", "[]", "", R"("7")"},
      {"VoiceSetMute", "[true]", "SetMute true", ""},
      {"VoiceSetDeafen", "[false]", "SetDeafen false", ""},
      {"VoiceMic", R"(["7", true])", "SetMic 7 true", ""},
      {"VoiceHand", "[true]", "SetHand true", ""},
      {"VoiceSpeak", "[false]", "Speak false", ""},
      {"VoiceCameras", R"([["1", "2"]])", "SetCameras 1 2", ""},
      {"AudioDevices", "[]", "",
       R"({"inputs":[{"name":"Mic","is_default":true}],"outputs":[{"name":"Speakers","is_default":false},)"
       R"({"name":"Phones","is_default":true}]})"},
      {"RecordPTTKey", "[]", "RecordPTTKey", R"("Ctrl + F1")"},
      {"CancelPTTRecord", "[]", "CancelPTTRecord", ""},
      {"PushToTalkSupport", "[]", "", R"("global")"},
      {"OpenInputPermissionSettings", "[]", "", ""},
      {"OpenScreenPermissionSettings", "[]", "", ""},
      {"StartMicTest", "[]", "StartMicTest", ""},
      {"ShareSources", "[]", "ShareSources",
       R"([{"id":"window:5","kind":"window","title":"t","width":800,"height":600}])"},
      {"StartShare", R"(["display:1", "Screen", 1080, 30, true])", "StartShare display:1 Screen 1080 30 true", ""},
      {"SetShareQuality", "[720, 15]", "SetShareQuality 720 15", ""},
      {"StopShare", "[]", "StopShare", ""},
      {"CameraSupported", "[]", "", "true"},
      {"CameraPresent", "[]", "", "true"},
      {"WatchStreams", R"(["4", [{"key": "4", "lines": 720}, {"key": "5:cam", "lines": 180}]])",
       "WatchStreams 4 4@720 5:cam@180", ""},
      {"SetWatchQuality", "[360]", "SetWatchQuality 360", ""},
      {"RequestKeyframe", R"(["me:cam"])", "RequestKeyframe me:cam", ""},
      {"PlayVoiceChime", R"(["join"])", "PlayChime join", ""},
      {"WarCryArm", R"(["5", ["7", "8"]])", "WarCryArm 5 2", ""},
      {"VoiceWarCryKeys",
       R"([{"war_cry_id": 18446744073709551615, "generation": 2, "key": "k", "device_id": "d",)"
       R"( "keys": [{"device_id": "e", "data": "x", "sig": "y"}]}])",
       "WarCryKeys 18446744073709551615 2 k d 1", "true"},
      {"VoiceForgetFrameKeys", R"(["7"])", "ForgetFrameKeys 7", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.args);
    // Without this the calls of earlier rows would pile up and the exact comparison below would
    // fail from the second noted call on.
    engine_.Clear();
    Result<std::string> r = Call(c.op, c.args);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, c.result);
    // The whole list is compared, so a second, unexpected engine call fails the row as much as a
    // missing one.
    EXPECT_EQ(engine_.calls(), c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }
  EXPECT_TRUE(svc_.Requests().empty());
}

// The messages count arguments from 1 and name the parameter, so they are part of what the page
// sees. A wrong count is reported before any single argument is looked at: VoiceMic with one
// argument names no parameter.
TEST_F(OpsVoice, ArgumentsOfTheWrongTypeOrCountFailBeforeTheEngine) {
  EXPECT_EQ(Reply("VoiceJoin", "[7]"), "VoiceJoin: argument 1 (channel) must be a text");
  EXPECT_EQ(Reply("VoiceMic", R"(["7"])"), "VoiceMic takes 2 arguments, not 1");
  EXPECT_EQ(Reply("SetUserVolume", R"(["9", "loud"])"), "SetUserVolume: argument 2 (volume) must be a number");
  EXPECT_EQ(Reply("VoiceFrameKeys", R"(["7", 1, 1, []])"), "VoiceFrameKeys: argument 4 (keys) must be an object");
  EXPECT_EQ(Reply("VoiceWarCryKey", R"([-1, 1, "2", "k"])"), "VoiceWarCryKey: argument 1 (war_cry) must be 0 or more");
  // rfind with position 0 can match only at the start, so this checks the beginning of the message
  // and leaves the reason after it open.
  EXPECT_EQ(Reply("SetVoiceSettings", R"([{"studio": "yes"}])").rfind("SetVoiceSettings: argument 1 (settings) ", 0),
            0u);
  EXPECT_TRUE(engine_.calls().empty());
}

TEST_F(OpsVoice, FrameKeysAreCheckedBeforeTheEngineHearsOfThem) {
  // The channel the engine claims to be in. Keys for "7" are taken, while well-formed keys for "8"
  // give the result false, which is not an error.
  engine_.answers().channel = "7";
  struct Case {
    std::string name, args, want;
  };
  // 15 bytes make exactly 20 characters without padding, so this is well-formed base64url and only
  // its length can be the reason for refusing it.
  const std::string k15 = Base64URLEncode(std::string(15, 'k'));
  // kKey is "-_8AAQIDBAUGBwgJCgsM_g". The two alphabet rows change one character of it, "-" to "+"
  // or "_" to "/", so a decoder that also takes the standard alphabet would wrongly pass them.
  // Leaves are decimal digits up to 4294967295, and leading zeros are allowed. The largest epoch
  // tried, 9007199254740991, is 2^53 - 1, the last whole number before a JavaScript number starts
  // to skip some. In the first row leaf "1" is good, yet the bad leaf "x" turns the whole set
  // down.
  const Case cases[] = {
      {"a leaf that is no number", R"(["7", 1, 1, {"1": ")" + kKey + R"(", "x": ")" + kKey + R"("}])",
       R"(call keys: leaf "x")"},
      {"a signed leaf", R"(["7", 1, 1, {"+1": ")" + kKey + R"("}])", R"(call keys: leaf "+1")"},
      {"a leaf past 32 bits", R"(["7", 1, 1, {"4294967296": ")" + kKey + R"("}])", R"(call keys: leaf "4294967296")"},
      {"15 bytes", R"(["7", 1, 1, {"3": ")" + k15 + R"("}])", "call keys: the key of leaf 3"},
      {"padded", R"(["7", 1, 1, {"3": ")" + Base64URLEncode(std::string(16, 'k')) + R"(=="}])",
       "call keys: the key of leaf 3"},
      {"standard alphabet", R"(["7", 1, 1, {"4": "+_8AAQIDBAUGBwgJCgsM_g"}])", "call keys: the key of leaf 4"},
      {"slash", R"(["7", 1, 1, {"4": "-/8AAQIDBAUGBwgJCgsM_g"}])", "call keys: the key of leaf 4"},
      {"not a text", R"(["7", 1, 1, {"5": 12}])", "call keys: the key of leaf 5"},
      {"epoch -1", R"(["7", -1, 1, {}])", "call keys: a bad epoch or leaf"},
      {"leaf -1", R"(["7", 1, -1, {}])", "call keys: a bad epoch or leaf"},
      {"leaf past 32 bits", R"(["7", 1, 4294967296, {}])", "call keys: a bad epoch or leaf"},
      {"no keys", R"(["7", 3, 2, {}])", "ok: true"},
      {"another channel", R"(["8", 3, 2, {"1": ")" + kKey + R"("}])", "ok: false"},
      {"the largest leaf", R"(["7", 9007199254740991, 4294967295, {"0004294967295": ")" + kKey + R"("}])", "ok: true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.Clear();
    EXPECT_EQ(Reply("VoiceFrameKeys", c.args), c.want);
    // Any text without the "ok: " prefix is a refusal by the check itself, and then the engine
    // must not have been called, not even with the good part of the keys.
    if (c.want.rfind("ok: ", 0) != 0) {
      EXPECT_TRUE(engine_.calls().empty());
    }
  }
  engine_.Clear();
  ASSERT_EQ(Reply("VoiceFrameKeys", R"(["7", 3, 2, {}])"), "ok: true");
  // The noted line holds the channel, epoch, own leaf and number of keys, so an empty set still
  // reaches the engine, with a count of 0.
  EXPECT_EQ(engine_.calls(), std::vector<std::string>{"VoiceFrameKeys 7 3 2 0"});
  ASSERT_EQ(Reply("VoiceFrameKeys", R"(["7", 5, 1, {"2": ")" + kKey + R"(", "10": ")" + kKey + R"("}])"), "ok: true");
  std::map<uint32_t, media::FrameKey> keys = engine_.last_keys();
  // The size has to be asserted first, because keys[10] below would quietly add an empty entry if
  // leaf 10 were missing.
  ASSERT_EQ(keys.size(), 2u);
  // Encoding the stored bytes again and comparing with kKey shows that they arrived decoded and
  // unchanged, including the zero byte in the middle.
  EXPECT_EQ(Base64URLEncode(std::string_view(reinterpret_cast<const char*>(keys[10].data()), 16)), kKey);
}

TEST_F(OpsVoice, WarCryKeysAreCheckedBeforeTheFrameCipher) {
  struct Case {
    std::string name, args, want;
  };
  // Generations run from 1 to 4294967295, so 0 and 4294967296 are the first values outside on
  // either side. The same goes for the length: 15 and 17 bytes surround the only accepted size,
  // 16. "held" takes the upper limits of id and generation together.
  const Case cases[] = {
      {"15 bytes", R"([1, 1, "2", ")" + Base64URLEncode(std::string(15, 'k')) + R"("])", "war cry keys: a bad key"},
      {"17 bytes", R"([1, 1, "2", ")" + Base64URLEncode(std::string(17, 'k')) + R"("])", "war cry keys: a bad key"},
      {"padded", R"([1, 1, "2", ")" + Base64URLEncode(std::string(16, 'k')) + R"(=="])", "war cry keys: a bad key"},
      {"standard alphabet", R"([1, 1, "2", "+_8AAQIDBAUGBwgJCgsM_g"])", "war cry keys: a bad key"},
      {"generation 0", R"([1, 0, "2", ")" + kKey + R"("])", "war cry keys: a bad key"},
      {"generation past 32 bits", R"([1, 4294967296, "2", ")" + kKey + R"("])", "war cry keys: a bad key"},
      {"held", R"([18446744073709551615, 4294967295, "2", ")" + kKey + R"("])", "ok: true"},
  };
  // Each round clears the call list, so after the loop only the last row's call is left. The check
  // that follows relies on this: "held" must stay the last row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.Clear();
    EXPECT_EQ(Reply("VoiceWarCryKey", c.args), c.want);
    if (c.want != "ok: true") {
      EXPECT_TRUE(engine_.calls().empty());
    }
  }
  EXPECT_EQ(engine_.calls(), std::vector<std::string>{"SetWarCryKey 18446744073709551615 4294967295 2 " + kKey});
  // When the engine itself turns down a well-formed key, the page gets the result false instead of
  // an error text.
  engine_.answers().war_cry_key = false;
  EXPECT_EQ(Reply("VoiceWarCryKey", R"([1, 1, "2", ")" + kKey + R"("])"), "ok: false");
}

TEST_F(OpsVoice, WithheldRightsBecomeThePagesCodeWords) {
  struct Case {
    std::string op, args;
    orvy::Error failure;
    std::string want;
  };
  // A code word needs the right kind from the right operation. screen_permission counts for
  // ShareSources and StartShare, but the last row shows that the same kind from RecordPTTKey
  // passes its text "x" through unchanged.
  const Case cases[] = {
      {"RecordPTTKey", "[]", orvy::Error("input monitoring permission missing", ErrorKind::input_permission),
       "input_permission"},
      {"RecordWarCryKey", "[]", orvy::Error("input monitoring permission missing", ErrorKind::input_permission),
       "input_permission"},
      {"RecordPTTKey", "[]", orvy::Error("canceled", ErrorKind::canceled), "canceled"},
      // The text alone makes no code word: only the kind does.
      {"RecordPTTKey", "[]", orvy::Error("input_permission"), "input_permission"},
      {"RecordWarCryKey", "[]", orvy::Error("could not listen for the push-to-talk key"),
       "could not listen for the push-to-talk key"},
      {"ShareSources", "[]", orvy::Error("no screen", ErrorKind::screen_permission), "screen_permission"},
      {"ShareSources", "[]", orvy::Error("no screen"), "no screen"},
      {"StartShare", R"(["display:1", "", 720, 30, false])", orvy::Error("no screen", ErrorKind::screen_permission),
       "screen_permission"},
      {"StartShare", R"(["display:1", "", 720, 30, false])", orvy::Error("join a voice channel before sharing"),
       "join a voice channel before sharing"},
      {"RecordPTTKey", "[]", orvy::Error("x", ErrorKind::screen_permission), "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.failure.text());
    // The failure goes into all three answers at once, so the row need not say which one its
    // operation reads. The arguments in the rows are valid, so the failure comes from the engine's
    // answer and not from the argument check.
    engine_.answers().chord = c.failure;
    engine_.answers().sources = c.failure;
    engine_.answers().share = c.failure;
    EXPECT_EQ(Reply(c.op, c.args), c.want);
  }
}

TEST_F(OpsVoice, SettingsFromThePageKeepTheDefaultsOfWhatTheyLeaveOutAndAreStored) {
  // Two settings are moved away from their defaults first. Otherwise a merge with the current
  // settings and a start from the defaults would give the same outcome, and the test could not
  // tell them apart.
  media::VoiceSettings changed = media::DefaultVoiceSettings();
  changed.input_volume = 0.25;
  changed.noise_suppression = false;
  engine_.ApplySettings(changed);
  // Only "mode" is known here; the unknown key is passed over without an error.
  ASSERT_EQ(Reply("SetVoiceSettings", R"([{"mode": "ptt", "unknown": 1}])"), "ok: ");
  media::VoiceSettings want = media::DefaultVoiceSettings();
  want.mode = "ptt";
  EXPECT_EQ(engine_.Settings(), want) << "not merged with the current settings, and no volume 0";
  std::optional<std::string> saved = core_->LoadVoiceSettings();
  ASSERT_TRUE(saved);
  // The stored text is compared as it is, so what is saved must be the full settings, not just the
  // part the page sent.
  EXPECT_EQ(*saved, media::EncodeVoiceSettings(want));

  // Unlike SetVoiceSettings, this changes a single entry on top of the current settings: `want`
  // still carries the "ptt" from before.
  ASSERT_EQ(Reply("SetUserVolume", R"(["9", 1.5])"), "ok: ");
  want.user_volumes["9"] = 1.5;
  EXPECT_EQ(media::DecodeVoiceSettings(*core_->LoadVoiceSettings()).value(), want);
  EXPECT_EQ(Call("VoiceSettings", "[]").value(), media::ToJson(want).dump());
}

// ---- Share previews

// The picture a sealed blob holds, opened by Python's `cryptography` (OpenSSL behind it, but
// none of our code): the blob's id picks the key, the AAD is rebuilt from it. "refused"
// when the tag does not check.
std::string OpenWithPython(const std::string& blob, const std::string& key_b64) {
  orvy::testing::TempDir dir;
  std::string blob_path = (dir.path() / "blob").string();
  // The stream is a temporary, destroyed at the end of the statement. That flushes and closes the
  // file before Python opens it.
  std::ofstream(blob_path, std::ios::binary) << blob;
  std::string out_path = (dir.path() / "out").string();
  // A blob is 4 bytes of mark, 16 of share id, 12 of nonce, then the ciphertext with its 16-byte
  // tag: 48 bytes more than the picture. Python's decoder wants padding, so it is added back: a
  // key of 43 characters gets one "=". The "picture:" prefix keeps an empty picture distinct from
  // an empty output file.
  std::string script = R"(
import base64, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.exceptions import InvalidTag
blob = open(sys.argv[1], 'rb').read()
key = base64.urlsafe_b64decode(sys.argv[2] + '=' * (-len(sys.argv[2]) % 4))
assert blob[:4] == b'QSP1'
share, nonce = blob[4:20], blob[20:32]
aad = b'orvy-preview-v1\n' + base64.urlsafe_b64encode(share).rstrip(b'=')
try:
    out = b'picture:' + AESGCM(key).decrypt(nonce, blob[32:], aad)
except InvalidTag:
    out = b'refused'
open(sys.argv[3], 'wb').write(out)
)";
  std::string script_path = (dir.path() / "open.py").string();
  std::ofstream(script_path) << script;
  std::string cmd = "/usr/bin/python3 " + script_path + " " + blob_path + " " + key_b64 + " " + out_path;
  // A failed assertion on the mark or a missing Python package ends here, so it cannot be mistaken
  // for "refused", which stands for a tag that did not check.
  if (std::system(cmd.c_str()) != 0) return "python failed";
  std::ifstream in(out_path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST_F(OpsVoice, SharePreviewsAreSealedUploadedAndEnded) {
  svc_.Route("PUT", "/api/v1/voice/preview", [](const fake::Request&) { return fake::Json(200, "{}"); });
  svc_.Route("DELETE", "/api/v1/voice/preview", [](const fake::Request&) { return fake::Json(204, ""); });
  // There is no key before the first picture: publishing is what starts a share.
  EXPECT_EQ(Call("VoicePreviewKey", "[]").value(), "null");

  const std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + std::string(1000, '\x42');
  PublishSharePreview(previews_, *core_, Bytes(jpeg));
  Json key = Json::parse(Call("VoicePreviewKey", "[]").value());
  ASSERT_TRUE(key.is_object());
  std::string id = key["share"].get<std::string>(), secret = key["key"].get<std::string>();
  // 16 bytes of id make 22 unpadded characters and 32 bytes of key make 43, hence AES-256.
  EXPECT_EQ(id.size(), 22u);
  EXPECT_EQ(secret.size(), 43u);
  // An empty picture is still a picture: it is sealed and uploaded. Only nullopt ends the share,
  // which sends the DELETE and drops the key.
  PublishSharePreview(previews_, *core_, Bytes(""));
  EXPECT_EQ(Json::parse(Call("VoicePreviewKey", "[]").value()), key) << "one id and key for the whole share";
  PublishSharePreview(previews_, *core_, std::nullopt);
  EXPECT_EQ(Call("VoicePreviewKey", "[]").value(), "null");
  PublishSharePreview(previews_, *core_, Bytes("next share"));

  std::vector<fake::Request> seen = svc_.Requests();
  ASSERT_EQ(seen.size(), 4u);
  // The requests come in the order of the calls: 0 and 1 are the first share's pictures, 2 is its
  // end, and 3 is the first picture of the next share.
  for (size_t i : {0, 1, 3}) {
    EXPECT_EQ(seen[i].method, "PUT");
    EXPECT_EQ(seen[i].target, "/api/v1/voice/preview");
    EXPECT_EQ(seen[i].header("Content-Type"), nullptr);
    EXPECT_EQ(seen[i].body.substr(0, 4), "QSP1");
  }
  EXPECT_EQ(seen[2].method, "DELETE");
  EXPECT_EQ(seen[2].body, "");
  const std::string &first = seen[0].body, &second = seen[1].body, &third = seen[3].body;
  // 1004 bytes of picture give a body of 1052, and the empty one gives just the 48 bytes of mark,
  // id, nonce and tag.
  EXPECT_EQ(first.size(), jpeg.size() + 48);
  EXPECT_EQ(second.size(), 48u);
  EXPECT_EQ(Base64URLEncode(first.substr(4, 16)), id);
  EXPECT_EQ(second.substr(4, 16), first.substr(4, 16));
  EXPECT_NE(second.substr(20, 12), first.substr(20, 12)) << "a fresh nonce for every picture";
  EXPECT_NE(third.substr(4, 16), first.substr(4, 16)) << "a new share, a new id";

  EXPECT_EQ(OpenWithPython(first, secret), "picture:" + jpeg);
  EXPECT_EQ(OpenWithPython(second, secret), "picture:");
  std::string moved = first;
  // Byte 9 lies within the id, which fills bytes 4 to 19. Key, nonce, ciphertext and tag stay as
  // they were, so only the changed additional data can make the tag fail.
  moved[9] = static_cast<char>(moved[9] ^ 1);
  EXPECT_EQ(OpenWithPython(moved, secret), "refused") << "the id is part of the additional data";
  EXPECT_EQ(OpenWithPython(third, secret), "refused") << "the ended share's key opens nothing new";
}

TEST_F(OpsVoice, StreamPreviewFetchesTheSealedBytes) {
  // The length is given because the text holds a zero byte, at which a plain literal would end.
  // With 0xff before it, the blob is no valid UTF-8 either, so it can reach the page only in
  // encoded form.
  const std::string blob = std::string("QSP1\xff\x00", 6);
  svc_.Route("GET", "/api/v1/voice/4/preview", [blob](const fake::Request&) {
    fake::Response r = fake::Json(200, blob);
    return r;
  });
  svc_.Route("GET", "/api/v1/voice/5/preview", [](const fake::Request&) {
    return fake::ApiError(404, "not_found", "no preview");
  });
  EXPECT_EQ(Call("StreamPreview", R"(["4"])").value(), Json(Base64URLEncode(blob)).dump());
  // A 404 means that the user has no preview. The page gets an empty text for it, not an error.
  EXPECT_EQ(Call("StreamPreview", R"(["5"])").value(), R"("")");
  EXPECT_EQ(Reply("StreamPreview", R"([""])"), "StreamPreview: argument 1 (user) must not be empty");
}

}  // namespace
}  // namespace orvy::shell::ops
