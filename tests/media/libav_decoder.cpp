/*
 * Decodes H.264 access units with libavcodec and reduces each undamaged picture to an MD5 of its
 * pixels, a copy of its luma plane, or both, as the caller asks. Open builds the decoder, Decode
 * feeds it one access unit, and Drain then takes out the pictures that are ready. The context,
 * packet, frame and scratch buffers are reused from call to call, so units must come in decoding
 * order. FrameMd5Column extracts the checksums from a framemd5 listing, so that they can be
 * compared with the decoder's.
 */
#include "media/libav_decoder.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
}

namespace orvy::media::testing {

namespace {

Error AvError(const char* what, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return Error(std::string("decoder: ") + what + ": " + text);
}

}  // namespace

Result<std::unique_ptr<LibavDecoder>> LibavDecoder::Open() {
  av_log_set_level(AV_LOG_QUIET);  // errors come back as values
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return Error("decoder: libavcodec has no H.264 decoder");
  // Owned from here on, so each early return below frees what was allocated through the
  // destructor.
  std::unique_ptr<LibavDecoder> d(new LibavDecoder());
  d->ctx_ = avcodec_alloc_context3(codec);
  d->packet_ = av_packet_alloc();
  d->frame_ = av_frame_alloc();
  if (!d->ctx_ || !d->packet_ || !d->frame_) return Error("decoder: out of memory");
  // One thread and low delay keep the decoder from holding pictures back for frame threading or
  // reordering.
  d->ctx_->thread_count = 1;
  d->ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (int rc = avcodec_open2(d->ctx_, codec, nullptr); rc < 0) return AvError("open", rc);
  return d;
}

LibavDecoder::~LibavDecoder() {
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&ctx_);
}

Result<int> LibavDecoder::Decode(std::span<const uint8_t> access_unit, std::vector<std::string>* md5s,
                                 LumaPicture* luma) {
  if (access_unit.empty()) return Error("decoder: empty access unit");
  // libavcodec may read past the end of its input, so the unit is copied and followed by zeroed
  // padding; the packet's size leaves the padding out.
  padded_.assign(access_unit.begin(), access_unit.end());
  padded_.resize(access_unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  packet_->data = padded_.data();
  packet_->size = int(access_unit.size());
  int rc = avcodec_send_packet(ctx_, packet_);
  // The packet only borrows padded_, so this resets its fields and frees no data.
  av_packet_unref(packet_);
  if (rc < 0) return AvError("send", rc);
  return Drain(md5s, luma);
}

// Appends to md5s but overwrites luma, which therefore ends up with the last good picture. Zero is
// a valid result: the decoder wants more input.
Result<int> LibavDecoder::Drain(std::vector<std::string>* md5s, LumaPicture* luma) {
  int pictures = 0;
  while (true) {
    int rc = avcodec_receive_frame(ctx_, frame_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return pictures;
    if (rc < 0) return AvError("receive", rc);
    bool damaged = frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT);
    width_ = frame_->width;
    height_ = frame_->height;
    if (!damaged && luma) {
      // Every 8-bit YUV format H.264 decodes to has a full-size luma plane first.
      luma->width = frame_->width;
      luma->height = frame_->height;
      luma->rows.resize(size_t(frame_->width) * size_t(frame_->height));
      for (int y = 0; y < frame_->height; ++y) {
        // Copied row by row because linesize may exceed the width.
        std::memcpy(&luma->rows[size_t(y) * size_t(frame_->width)], frame_->data[0] + ptrdiff_t(y) * frame_->linesize[0],
                    size_t(frame_->width));
      }
    }
    if (!damaged && md5s) {
      auto format = AVPixelFormat(frame_->format);
      // Alignment 1 packs the rows without padding, so the sum depends on the pixels alone.
      int size = av_image_get_buffer_size(format, frame_->width, frame_->height, 1);
      packed_.resize(size_t(std::max(size, 0)));
      rc = av_image_copy_to_buffer(packed_.data(), size, frame_->data, frame_->linesize, format, frame_->width,
                                   frame_->height, 1);
      if (rc < 0) {
        av_frame_unref(frame_);
        return AvError("copy", rc);
      }
      uint8_t sum[16];
      av_md5_sum(sum, packed_.data(), size);
      static const char* hex = "0123456789abcdef";
      std::string text;
      for (uint8_t b : sum) {
        text += hex[b >> 4];
        text += hex[b & 15];
      }
      md5s->push_back(std::move(text));
    }
    av_frame_unref(frame_);
    // Reported only after the unref, so the frame is released on this path too.
    if (damaged) return Error("decoder: a damaged picture was concealed");
    ++pictures;
  }
}

std::vector<std::string> FrameMd5Column(const std::string& framemd5) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < framemd5.size()) {
    size_t end = framemd5.find('\n', at);
    if (end == std::string::npos) end = framemd5.size();
    std::string line = framemd5.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // The checksum is the last column: "0, 5, 5, 1, 96, ab12" yields "ab12".
    size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    size_t from = line.find_first_not_of(' ', comma + 1);
    if (from != std::string::npos) out.push_back(line.substr(from));
  }
  return out;
}

}  // namespace orvy::media::testing
