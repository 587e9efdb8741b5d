/*
 * Pins Waveform's rule: levels are spread over the wanted number of bytes, each bucket takes its
 * peak, and the byte is 255 × sqrt(peak / highest peak), rounded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/webm/webm.h"

namespace orvy::webm {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Each;

TEST(Waveform, FewerLevelsThanBytesRepeatAndScaleBySquareRoot) {
  const float levels[] = {0.1f, 0.4f, 0.2f};
  // Buckets 0.1, 0.1, 0.4, 0.2; 0.1/0.4 gives exactly 127.5, which rounds away from zero.
  EXPECT_THAT(Waveform(levels, 4), ElementsAre(128, 128, 255, 180));
}

TEST(Waveform, MoreLevelsThanBytesTakeEachBucketsPeak) {
  // Pairs peak at 0.25, 1.0 and 0.04; their roots 0.5, 1 and 0.2 give 127.5, 255 and 51.
  const float levels[] = {0.0f, 0.25f, 0.1f, 1.0f, 0.04f, 0.0f};
  EXPECT_THAT(Waveform(levels, 3), ElementsAre(128, 255, 51));
}

TEST(Waveform, SilenceAndNothingGiveZeros) {
  const std::vector<float> zeros(100, 0.0f);
  EXPECT_THAT(Waveform(zeros, 64), ElementsAreArray(std::vector<uint8_t>(64, 0)));
  // Levels below zero count as silence.
  const std::vector<float> negative(10, -0.5f);
  EXPECT_THAT(Waveform(negative, 4), Each(0));
  EXPECT_THAT(Waveform({}, 64), ElementsAreArray(std::vector<uint8_t>(64, 0)));
  EXPECT_TRUE(Waveform(zeros, 0).empty());
}

}  // namespace
}  // namespace orvy::webm
