// What a camera stream must be: every unit decodes with libavcodec at its size, and
// ffprobe reads a Main stream in BT.601 (SMPTE 170M) colour at that size.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/command_output.h"
#include "libav_decoder.h"

namespace orvy::media::testing {

// The ASSERT macros return only from this function, so after a fatal failure here the calling test
// runs on unless it checks for one itself.
inline void ExpectCameraStream(const std::vector<std::vector<uint8_t>>& units, int w, int h, const std::string& name) {
  ASSERT_FALSE(units.empty());
  auto decoder = LibavDecoder::Open();
  ASSERT_TRUE(decoder.ok());
  int decoded = 0;
  // The process id keeps parallel test runs apart; calls within one process need different names
  // to get different files.
  std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("orvy-camera-" + std::to_string(getpid()) + "-" + name + ".h264");
  {
    // The inner scope closes the stream, so its buffered bytes are on disk before ffprobe opens
    // the file.
    std::ofstream out(file, std::ios::binary);
    for (const auto& unit : units) {
      Result<int> n = (*decoder)->Decode(unit);
      ASSERT_TRUE(n.ok()) << n.error().text();
      decoded += *n;
      out.write(reinterpret_cast<const char*>(unit.data()), std::streamsize(unit.size()));
    }
  }
  // Units and pictures must match one to one: 30 units need 30 pictures, so one held back in the
  // decoder fails here.
  EXPECT_EQ(decoded, int(units.size()));
  EXPECT_EQ((*decoder)->width(), w);
  EXPECT_EQ((*decoder)->height(), h);
  std::string probe = orvy::testing::CommandOutput(
      "ffprobe -v error -select_streams v:0 -show_entries stream=profile,width,height,color_space,color_primaries "
      "-of default=noprint_wrappers=1 " + file.string());
  std::filesystem::remove(file);
  EXPECT_NE(probe.find("profile=Main"), std::string::npos) << probe;
  EXPECT_NE(probe.find("color_space=smpte170m"), std::string::npos) << probe;
  EXPECT_NE(probe.find("color_primaries=smpte170m"), std::string::npos) << probe;
  // The newline ends the number; without it, a wanted width of 64 would also match "width=640".
  EXPECT_NE(probe.find("width=" + std::to_string(w) + "\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=" + std::to_string(h) + "\n"), std::string::npos) << probe;
}

}  // namespace orvy::media::testing
