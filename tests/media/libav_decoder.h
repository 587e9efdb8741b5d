// libavcodec's H.264 decoder for the tests and benchmarks that watch received video. The
// client itself does not decode (the page does); here it proves that what a viewer hands
// on decodes, and to which pictures.
//
// One thread and low delay: every access unit yields its picture before the next one
// arrives, as a watcher's decoder does. Frame threads would hold the last pictures back.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace orvy::media::testing {

// A decoded picture's luma plane, its rows packed.
struct LumaPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rows;
};

class LibavDecoder {
 public:
  static Result<std::unique_ptr<LibavDecoder>> Open();
  ~LibavDecoder();
  LibavDecoder(const LibavDecoder&) = delete;
  LibavDecoder& operator=(const LibavDecoder&) = delete;

  // Decodes one Annex B access unit. Answers the number of pictures it yielded; a unit the
  // decoder refuses or a picture it had to conceal is an error. With `md5s`, each picture's
  // MD5 is appended as ffmpeg's framemd5 prints it (the planes packed without padding).
  // With `luma`, it holds the last picture's luma plane.
  Result<int> Decode(std::span<const uint8_t> access_unit, std::vector<std::string>* md5s = nullptr,
                     LumaPicture* luma = nullptr);

  int width() const { return width_; }
  int height() const { return height_; }

 private:
  LibavDecoder() = default;
  Result<int> Drain(std::vector<std::string>* md5s, LumaPicture* luma);

  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  std::vector<uint8_t> padded_;  // the unit with the zero padding libavcodec reads past the end
  std::vector<uint8_t> packed_;  // a picture's planes for its MD5
  int width_ = 0;
  int height_ = 0;
};

// ffmpeg's own framemd5 lines' hashes, in order ("#" lines left out).
std::vector<std::string> FrameMd5Column(const std::string& framemd5);

}  // namespace orvy::media::testing
