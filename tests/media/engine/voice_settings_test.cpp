/*
 * Pins the JSON form of VoiceSettings: the default values, decoding over them, a round trip
 * through text, and the order in which keys are written. Decoding is checked as all or nothing, so
 * a single value of the wrong type refuses the whole text, while absent keys keep their defaults.
 * The key order is checked on the raw text by a separate Python process, because comparing decoded
 * settings would not show it.
 */
#include "media/base/voice_settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/temp_dir.h"

namespace orvy::media {
namespace {

// Compared element by element, so a missing, extra or moved key fails; a new setting belongs here
// at the place where it is written.
const std::vector<std::string> kKeyOrder = {
    "input_device", "output_device", "mode",          "threshold_db",      "ptt_key",
    "mute_key",     "deafen_key",    "input_volume",  "output_volume",     "auto_gain",
    "noise_suppression", "noise_model", "noise_strength", "auto_sensitivity", "echo_cancellation",
    "war_cry_key",  "war_cry_mode",  "studio",        "user_volumes",
};

TEST(VoiceSettings, DefaultsAreTheDocumentedOnes) {
  VoiceSettings d = DefaultVoiceSettings();
  // The whole object is compared, so a setting added to the struct and its JSON also fails here
  // until its default is listed.
  EXPECT_EQ(ToJson(d), Json::parse(R"({
    "input_device": "", "output_device": "", "mode": "vad", "threshold_db": -55.0, "ptt_key": "F1",
    "mute_key": "", "deafen_key": "", "input_volume": 1.0, "output_volume": 1.0, "auto_gain": true,
    "noise_suppression": true, "noise_model": "standard", "noise_strength": 1.0, "auto_sensitivity": true,
    "echo_cancellation": true, "war_cry_key": "", "war_cry_mode": "hold", "studio": false, "user_volumes": {}})"));
}

TEST(VoiceSettings, DecodesOverTheDefaultsOrRefusesWhole) {
  VoiceSettings half_volume = DefaultVoiceSettings();
  half_volume.output_volume = 0.5;
  VoiceSettings odd = DefaultVoiceSettings();
  odd.mode = "xyz";
  odd.threshold_db = -100;
  odd.user_volumes = {{"42", 2.5}, {"7", 0}};
  struct Case {
    const char* name;
    std::string text;
    std::optional<VoiceSettings> want;  // none: refused
    std::string error;
  };
  // Type and range are separate matters: threshold -100 and mode "xyz" have the right types and
  // are kept, while 1 for a flag is refused. The last case carries a valid output_volume of 0.5
  // beside a bad volume, and still yields no settings.
  const Case cases[] = {
      {"empty object", "{}", DefaultVoiceSettings(), ""},
      {"one key", R"({"output_volume": 0.5})", half_volume, ""},
      {"unknown keys and nulls", R"({"output_volume": 0.5, "theme": "dark", "mode": null})", half_volume, ""},
      {"values the gate refuses are kept", R"({"mode": "xyz", "threshold_db": -100, "user_volumes": {"42": 2.5, "7": 0}})",
       odd, ""},
      {"not JSON", "{output_volume", std::nullopt, "voice settings: not JSON"},
      {"not an object", "[1, 2]", std::nullopt, "voice settings: not a JSON object"},
      {"a string for a number", R"({"output_volume": "0.5"})", std::nullopt,
       "voice settings: \"output_volume\" must be a number"},
      {"a number for a flag", R"({"studio": 1})", std::nullopt, "voice settings: \"studio\" must be true or false"},
      {"a number for a text", R"({"mode": 2})", std::nullopt, "voice settings: \"mode\" must be a string"},
      {"a volume that is not a number", R"({"output_volume": 0.5, "user_volumes": {"42": "loud"}})", std::nullopt,
       "voice settings: \"user_volumes\" must be an object of numbers"},
  };
  for (const Case& c : cases) {
    Result<VoiceSettings> got = DecodeVoiceSettings(c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }
}

TEST(VoiceSettings, ReadsBackWhatItWrites) {
  VoiceSettings s = DefaultVoiceSettings();
  // The quotes inside the name must be escaped on writing, or the text would no longer parse.
  s.input_device = "USB \"Mic\"";
  s.mode = "ptt";
  // This fraction and the volumes below are exact in binary, so equality after the round trip
  // needs no tolerance.
  s.threshold_db = -42.5;
  s.war_cry_mode = "toggle";
  s.studio = true;
  s.user_volumes = {{"1", 0.25}, {"1:screen", 1.75}};
  // Decoding fills absent keys from the defaults, so only the fields changed above prove that they
  // were written.
  Result<VoiceSettings> back = DecodeVoiceSettings(EncodeVoiceSettings(s));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
}

// Python's json module, reading the file as ordered pairs, is the oracle of the key order.
TEST(VoiceSettings, PythonReadsTheKeysInDeclarationOrder) {
  orvy::testing::TempDir dir;
  std::string path = (dir.path() / "voice.json").string();
  VoiceSettings s = DefaultVoiceSettings();
  s.user_volumes = {{"9", 1.5}};
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(path) << EncodeVoiceSettings(s);
  std::string cmd = "python3 -c 'import json,sys; "
                    "print(\"\\n\".join(k for k, _ in json.load(open(sys.argv[1]), object_pairs_hook=list)))' " +
                    path;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The output has been read to its end by now, so the child cannot be stuck on a full pipe while
  // pclose waits for it.
  ASSERT_EQ(::pclose(p), 0) << out;
  std::vector<std::string> keys;
  // Python ends its output with a newline: for "a\nb\n" start reaches 4, the size, and the loop
  // stops without adding an empty key.
  for (size_t start = 0, end; start < out.size(); start = end + 1) {
    end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    keys.push_back(out.substr(start, end - start));
  }
  EXPECT_EQ(keys, kKeyOrder);
}

}  // namespace
}  // namespace orvy::media
