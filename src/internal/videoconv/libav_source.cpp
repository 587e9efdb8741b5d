/*
 * Converts a video file to MP4 with FFmpeg, one decoded frame per call. The order is open, Start,
 * then Next until it returns an empty Sample, then Finish. A picture that Next decodes is scaled
 * into held_ and encoded only if Take is called with true, while sound is resampled, queued and
 * encoded inside Next itself. Decoded times are shifted by origin_ns_ and reach the encoders as
 * timestamps in their own units. When the input ends, Next drains decoders, resampler and encoders
 * before it reports the end.
 */
#include "internal/videoconv/libav_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "internal/videoconv/libav_api.h"

namespace orvy::videoconv {

namespace {

// The loaded libraries; OpenLibavSource has loaded them before anything here runs.
const Libav& Av() { return **LoadLibav(); }

// Only the containers the sniffer knows, read only from a file: no playlist, concatenation
// or image-sequence reader can pull other files in.
constexpr const char* kContainers = "mov,matroska,avi,asf";
constexpr AVRational kNs{1, 1'000'000'000};
// Fine enough for any frame rate's timestamps.
constexpr AVRational kVideoTime{1, 90'000};

std::string AvText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  Av().av_strerror(code, text, sizeof text);
  return text;
}

// A failure of reading or decoding the source.
Error CannotRead(const char* what, int code) { return Unreadable(std::string(what) + ": " + AvText(code)); }
// Any other failure: writing, encoding.
Error Failed(const char* what, int code) { return Error(std::string(what) + ": " + AvText(code)); }

// libavformat polls this during blocking reads, and a nonzero result aborts the read. The pointer
// is the raw one from cancel_, which outlives in_ because the destructor runs Close before members
// are destroyed.
int Interrupted(void* cancel) { return static_cast<CancelSignal*>(cancel)->canceled() ? 1 : 0; }

// The stream marked default, else the first; never a cover picture.
int Choose(const AVFormatContext* in, AVMediaType type) {
  // Stays -1 when no stream fits. With a cover at 0, a plain video at 1 and a default video at 2,
  // the loop remembers 1 but returns 2.
  int first = -1;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    const AVStream* st = in->streams[i];
    if (st->codecpar->codec_type != type || (st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) continue;
    if ((st->disposition & AV_DISPOSITION_DEFAULT) != 0) return static_cast<int>(i);
    if (first < 0) first = static_cast<int>(i);
  }
  return first;
}

// One thread at a time; Close frees everything and may be called again.
class LibavSource final : public Source {
 public:
  explicit LibavSource(CancelPtr cancel) : cancel_(std::move(cancel)) {}
  // Also cleans up after an Open or Start that failed halfway.
  ~LibavSource() override { Close(); }

  Status Open(const std::string& path);
  void Close() override;
  Status Finish() override;
  SourceInfo Info() const override { return info_; }
  Result<Sample> Next() override;
  Status Start(const std::string& path, const Plan& plan) override;
  Status Take(bool keep) override;

 private:
  Status OpenDecoder(int stream, AVCodecContext** dec, const char* what);
  Status OpenVideoEncoder();
  Status OpenSoundEncoder();
  void CopyDisplayMatrix();
  std::chrono::nanoseconds TimeOf(const AVFrame* f, int stream) const;
  Status Scale(const AVFrame* f);
  Status Resample(const AVFrame* f, std::chrono::nanoseconds t);
  Status EncodeSound(bool last);
  Status Write(AVCodecContext* enc, AVStream* st, const char* what);
  Status Drain();

  // Keeps alive the signal that the interrupt callback of in_ points to.
  CancelPtr cancel_;
  SourceInfo info_;
  Plan plan_;
  int64_t origin_ns_ = 0;  // the container's start: the output starts at zero

  AVFormatContext* in_ = nullptr;
  int video_ = -1;
  // -1 means no sound is converted. Open sets that when no decoder exists, Start when the plan has
  // no sound.
  int sound_ = -1;
  AVCodecContext* vdec_ = nullptr;
  AVCodecContext* adec_ = nullptr;
  SwsContext* sws_ = nullptr;
  // Built from the first decoded sound frame, so null at the end means there was none.
  SwrContext* swr_ = nullptr;
  // Evens out the resampler's varying output into the fixed frame size the encoder takes.
  AVAudioFifo* fifo_ = nullptr;
  std::vector<float> planes_[2];  // resampled sound on its way into the FIFO

  AVFormatContext* out_ = nullptr;
  AVCodecContext* venc_ = nullptr;
  AVCodecContext* aenc_ = nullptr;
  // Both output streams belong to out_ and are freed with it.
  AVStream* vout_ = nullptr;
  AVStream* aout_ = nullptr;

  // Carries packets read from the input and packets coming from the encoders in turn, so each use
  // must leave it empty for the next.
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;  // decoded
  AVFrame* held_ = nullptr;   // scaled, waiting for Take
  AVFrame* chunk_ = nullptr;  // one encoder frame of sound
  // True only between a Next that returned a picture and the following Take, Next or Close.
  bool holding_ = false;
  std::chrono::nanoseconds held_t_{0};
  // The scaler's input, to set its colours when it changes.
  int scaled_w_ = 0, scaled_h_ = 0, scaled_fmt_ = -1;
  // In kVideoTime units. Still -1 at the end means no picture was passed to the encoder, which
  // Drain reports as an error.
  int64_t last_video_pts_ = -1;
  // Counted in output samples, as the sound encoder's time base is one over the sample rate.
  int64_t next_audio_pts_ = -1;
  // The end comes in stages: the input has no more packets, each decoder has no more frames, and
  // finally the encoders are flushed.
  bool read_all_ = false, video_drained_ = false, sound_drained_ = false, done_ = false;
};

Status LibavSource::Open(const std::string& path) {
  Av().av_log_set_level(AV_LOG_ERROR);
  // Allocated here rather than by avformat_open_input, because the interrupt callback must be in
  // place before opening starts to read.
  in_ = Av().avformat_alloc_context();
  if (in_ == nullptr) return CannotRead("cannot open it", AVERROR(ENOMEM));
  in_->interrupt_callback = AVIOInterruptCB{Interrupted, cancel_.get()};
  AVDictionary* opts = nullptr;
  Av().av_dict_set(&opts, "format_whitelist", kContainers, 0);
  Av().av_dict_set(&opts, "protocol_whitelist", "file", 0);
  // The explicit "file:" prefix keeps a path that contains a colon, such as "a:b.mp4", from being
  // parsed as a protocol name.
  int r = Av().avformat_open_input(&in_, ("file:" + path).c_str(), nullptr, &opts);
  // avformat_open_input leaves the options it did not use in the dictionary, so it is freed on
  // success and failure alike.
  Av().av_dict_free(&opts);
  if (r < 0) return CannotRead("cannot open it", r);  // in_ is freed and null
  if ((r = Av().avformat_find_stream_info(in_, nullptr)) < 0) return CannotRead("cannot read its tracks", r);
  video_ = Choose(in_, AVMEDIA_TYPE_VIDEO);
  if (video_ < 0) return Unreadable("it has no video");
  sound_ = Choose(in_, AVMEDIA_TYPE_AUDIO);
  // Sound without a decoder counts as none read.
  if (sound_ >= 0 && Av().avcodec_find_decoder(in_->streams[sound_]->codecpar->codec_id) == nullptr) sound_ = -1;

  const AVStream* v = in_->streams[video_];
  AVRational sar = Av().av_guess_sample_aspect_ratio(in_, const_cast<AVStream*>(v), nullptr);
  info_.width = v->codecpar->width;
  // The width is the one shown with square pixels: 1440 stored columns with a 4:3 sample aspect
  // give 1920. The encoder declares a 1:1 aspect, so the scaler does the stretching.
  if (sar.num > 0 && sar.den > 0) info_.width = static_cast<int>(std::lround(v->codecpar->width * av_q2d(sar)));
  info_.height = v->codecpar->height;
  // An unknown rate is 0/0 in FFmpeg and becomes 0 here, which MakePlan turns into 1 frame per
  // second.
  info_.fps = v->avg_frame_rate.den > 0 ? av_q2d(v->avg_frame_rate) : 0;
  // The container's duration is in microseconds: 1,500,000 becomes 1,500,000,000 ns. An unknown
  // one leaves the field as it was.
  if (in_->duration > 0 && in_->duration != AV_NOPTS_VALUE) {
    info_.duration = std::chrono::nanoseconds(Av().av_rescale_q(in_->duration, AV_TIME_BASE_Q, kNs));
  }
  if (sound_ >= 0) {
    info_.audio_channels = in_->streams[sound_]->codecpar->ch_layout.nb_channels;
    info_.audio_rate = in_->streams[sound_]->codecpar->sample_rate;
  }
  // With a start time of 1.4 s, a frame stamped 1.4 s comes out at zero. Without a start time
  // nothing is subtracted.
  if (in_->start_time != AV_NOPTS_VALUE) origin_ns_ = Av().av_rescale_q(in_->start_time, AV_TIME_BASE_Q, kNs);
  return Ok();
}

// The context is stored through `dec` as soon as it is allocated, so Close frees it even if a
// later step fails.
Status LibavSource::OpenDecoder(int stream, AVCodecContext** dec, const char* what) {
  const AVStream* st = in_->streams[stream];
  const AVCodec* codec = Av().avcodec_find_decoder(st->codecpar->codec_id);
  if (codec == nullptr) return Unreadable(std::string(what) + ": no decoder for it");
  *dec = Av().avcodec_alloc_context3(codec);
  if (*dec == nullptr) return CannotRead(what, AVERROR(ENOMEM));
  int r = Av().avcodec_parameters_to_context(*dec, st->codecpar);
  if (r < 0) return CannotRead(what, r);
  (*dec)->pkt_timebase = st->time_base;
  AVDictionary* opts = nullptr;
  // Threaded decoders may hold back several frames, which is one reason Next must drain them after
  // the last packet.
  Av().av_dict_set(&opts, "threads", "auto", 0);
  r = Av().avcodec_open2(*dec, codec, &opts);
  Av().av_dict_free(&opts);
  if (r < 0) return CannotRead(what, r);
  return Ok();
}

// Needs out_ to exist, since it reads the muxer's flags and adds a stream to it. It must run
// before the header is written.
Status LibavSource::OpenVideoEncoder() {
  const AVCodec* x264 = Av().avcodec_find_encoder_by_name("libx264");
  if (x264 == nullptr) return Error("cannot encode the video: no H.264 encoder");
  venc_ = Av().avcodec_alloc_context3(x264);
  if (venc_ == nullptr) return Failed("cannot encode the video", AVERROR(ENOMEM));
  venc_->width = plan_.width;
  venc_->height = plan_.height;
  venc_->pix_fmt = AV_PIX_FMT_YUV420P;
  venc_->sample_aspect_ratio = AVRational{1, 1};
  venc_->time_base = kVideoTime;
  venc_->framerate = AVRational{plan_.fps, 1};
  venc_->bit_rate = plan_.video_bitrate;
  // At most the average over any 2 seconds (x264's buffer is a model, not a strict window).
  venc_->rc_max_rate = plan_.video_bitrate;
  // In bits: 8,000,000 bit/s gives a buffer of 16,000,000. The product is formed in 64 bits and
  // clamped before the cast, as the field is an int.
  venc_->rc_buffer_size = static_cast<int>(std::min<int64_t>(2 * plan_.video_bitrate, INT32_MAX));
  // Starting half full, the first key frame cannot spend what the first 2 seconds need after it.
  venc_->rc_initial_buffer_occupancy = venc_->rc_buffer_size / 2;
  // A key frame at least every two seconds, so every 60 pictures at 30 frames per second.
  venc_->gop_size = 2 * plan_.fps;
  // These tags must match what Scale produces, BT.709 in limited range, or players would show
  // wrong colours.
  venc_->color_primaries = AVCOL_PRI_BT709;
  venc_->color_trc = AVCOL_TRC_BT709;
  venc_->colorspace = AVCOL_SPC_BT709;
  venc_->color_range = AVCOL_RANGE_MPEG;
  // MP4 keeps the codec headers in the track description instead of the packets. The flag only
  // works if set before the encoder is opened.
  if ((out_->oformat->flags & AVFMT_GLOBALHEADER) != 0) venc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* opts = nullptr;
  Av().av_dict_set(&opts, "preset", "faster", 0);
  Av().av_dict_set(&opts, "profile", "high", 0);
  Av().av_dict_set(&opts, "x264-params", "cabac=1", 0);
  Av().av_dict_set(&opts, "threads", "auto", 0);
  int r = Av().avcodec_open2(venc_, x264, &opts);
  Av().av_dict_free(&opts);
  if (r < 0) return Failed("cannot encode the video", r);
  vout_ = Av().avformat_new_stream(out_, nullptr);
  if (vout_ == nullptr) return Failed("cannot encode the video", AVERROR(ENOMEM));
  // Copied after opening, because the encoder creates its global headers only then.
  if ((r = Av().avcodec_parameters_from_context(vout_->codecpar, venc_)) < 0) {
    return Failed("cannot encode the video", r);
  }
  vout_->time_base = venc_->time_base;
  CopyDisplayMatrix();
  return Ok();
}

// The source's rotation rides on the output track, its translation recomputed so that the
// turned picture starts at the origin.
void LibavSource::CopyDisplayMatrix() {
  size_t size = 0;
  // A source without a usable matrix gets none on the output track.
  const uint8_t* side = Av().av_stream_get_side_data(in_->streams[video_], AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (side == nullptr || size < 9 * sizeof(int32_t)) return;
  int32_t m[9];
  // Copied out because the side data is a plain byte buffer. The entries not changed below are
  // passed on as they were.
  std::memcpy(m, side, sizeof m);
  // (x', y') = (x, y) · [a b; c d] + (tx, ty), a to d in 16.16 fixed point.
  double a = m[0] / 65536.0, b = m[1] / 65536.0, c = m[3] / 65536.0, d = m[4] / 65536.0;
  double w = plan_.width, h = plan_.height;
  // The transformed x and y of the four picture corners. For a quarter turn with a=0, b=1, c=-1,
  // d=0 on 1920x1080, x spans -1080 to 0 and y spans 0 to 1920, so the translation becomes (1080,
  // 0).
  double xs[] = {0, a * w, c * h, a * w + c * h};
  double ys[] = {0, b * w, d * h, b * w + d * h};
  m[6] = static_cast<int32_t>(std::lround(-*std::min_element(xs, xs + 4) * 65536));
  m[7] = static_cast<int32_t>(std::lround(-*std::min_element(ys, ys + 4) * 65536));
  uint8_t* out = Av().av_stream_new_side_data(vout_, AV_PKT_DATA_DISPLAYMATRIX, sizeof m);
  // If the side data cannot be allocated, the conversion goes on without the rotation.
  if (out != nullptr) std::memcpy(out, m, sizeof m);
}

Status LibavSource::OpenSoundEncoder() {
  const AVCodec* aac = Av().avcodec_find_encoder_by_name("aac");
  if (aac == nullptr) return Error("cannot encode the sound: no AAC encoder");
  aenc_ = Av().avcodec_alloc_context3(aac);
  if (aenc_ == nullptr) return Failed("cannot encode the sound", AVERROR(ENOMEM));
  aenc_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  aenc_->sample_rate = plan_.audio_rate;
  Av().av_channel_layout_default(&aenc_->ch_layout, plan_.audio_channels);
  aenc_->bit_rate = plan_.audio_bitrate;
  // One tick per sample, which lets EncodeSound advance timestamps by the number of samples sent.
  aenc_->time_base = AVRational{1, plan_.audio_rate};
  if ((out_->oformat->flags & AVFMT_GLOBALHEADER) != 0) aenc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int r = Av().avcodec_open2(aenc_, aac, nullptr);
  if (r < 0) return Failed("cannot encode the sound", r);
  aout_ = Av().avformat_new_stream(out_, nullptr);
  if (aout_ == nullptr) return Failed("cannot encode the sound", AVERROR(ENOMEM));
  if ((r = Av().avcodec_parameters_from_context(aout_->codecpar, aenc_)) < 0) {
    return Failed("cannot encode the sound", r);
  }
  aout_->time_base = aenc_->time_base;
  // A frame size of 0 means the encoder accepts any count, and 1024 is used then. EncodeSound
  // repeats this choice, and the two must agree because chunk_ is allocated for this many samples.
  int frame = aenc_->frame_size > 0 ? aenc_->frame_size : 1024;
  // Only the starting capacity: the FIFO grows when more is written.
  fifo_ = Av().av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, plan_.audio_channels, 2 * frame);
  chunk_ = Av().av_frame_alloc();
  if (fifo_ == nullptr || chunk_ == nullptr) return Failed("cannot encode the sound", AVERROR(ENOMEM));
  chunk_->format = AV_SAMPLE_FMT_FLTP;
  chunk_->sample_rate = plan_.audio_rate;
  // Must be set before av_frame_get_buffer, which sizes the buffer by it.
  chunk_->nb_samples = frame;
  if ((r = Av().av_channel_layout_copy(&chunk_->ch_layout, &aenc_->ch_layout)) < 0 ||
      (r = Av().av_frame_get_buffer(chunk_, 0)) < 0) {
    return Failed("cannot encode the sound", r);
  }
  return Ok();
}

// Call once after a successful Open. Decoders come first, then the output file, then the encoders
// that add its streams, and the header last, since streams cannot be added after it. What a failed
// step leaves behind is freed by Close.
Status LibavSource::Start(const std::string& path, const Plan& plan) {
  plan_ = plan;
  pkt_ = Av().av_packet_alloc();
  frame_ = Av().av_frame_alloc();
  held_ = Av().av_frame_alloc();
  if (pkt_ == nullptr || frame_ == nullptr || held_ == nullptr) return Failed("cannot start the converted file", AVERROR(ENOMEM));
  ORVY_TRY(OpenDecoder(video_, &vdec_, "cannot decode its video"));
  if (plan_.audio_channels > 0 && sound_ >= 0) {
    ORVY_TRY(OpenDecoder(sound_, &adec_, "cannot decode its sound"));
  } else {
    // No packet has stream index -1, so Next drops the sound packets.
    sound_ = -1;
  }
  // Named: a ".part" file says nothing of what it holds. The muxer opens the file again by
  // this name to move the index first.
  std::string url = "file:" + path;
  int r = Av().avformat_alloc_output_context2(&out_, nullptr, "mp4", url.c_str());
  if (r < 0) return Failed("cannot write the converted file", r);
  if ((r = Av().avio_open(&out_->pb, url.c_str(), AVIO_FLAG_WRITE)) < 0) {
    return Failed("cannot write the converted file", r);
  }
  ORVY_TRY(OpenVideoEncoder());
  if (adec_ != nullptr) ORVY_TRY(OpenSoundEncoder());

  held_->format = AV_PIX_FMT_YUV420P;
  held_->width = plan_.width;
  held_->height = plan_.height;
  // The buffer is sized from the format, width and height set just above.
  if ((r = Av().av_frame_get_buffer(held_, 0)) < 0) return Failed("cannot encode the video", r);
  held_->color_primaries = AVCOL_PRI_BT709;
  held_->color_trc = AVCOL_TRC_BT709;
  held_->colorspace = AVCOL_SPC_BT709;
  held_->color_range = AVCOL_RANGE_MPEG;

  AVDictionary* opts = nullptr;
  Av().av_dict_set(&opts, "movflags", "+faststart", 0);
  // The muxer may replace the streams' time bases here, which is why Write rescales to
  // st->time_base rather than relying on the encoder's.
  r = Av().avformat_write_header(out_, &opts);
  Av().av_dict_free(&opts);
  if (r < 0) return Failed("cannot start the converted file", r);
  return Ok();
}

std::chrono::nanoseconds LibavSource::TimeOf(const AVFrame* f, int stream) const {
  // The decoder's best guess comes first, since some containers leave the plain timestamp out or
  // give it unreliably.
  int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
  if (ts == AV_NOPTS_VALUE) return std::chrono::nanoseconds(0);
  // Negative for a frame before the container's start; Take and Resample raise that to zero. A
  // stamp of 180,000 at 1/90,000 with an origin of 1 s gives 1 s.
  return std::chrono::nanoseconds(Av().av_rescale_q(ts, in_->streams[stream]->time_base, kNs) - origin_ns_);
}

Status LibavSource::Scale(const AVFrame* f) {
  // The work per frame is bounded by the pictures the file declares.
  const AVCodecParameters* said = in_->streams[video_]->codecpar;
  // Multiplied in 64 bits, as the product of two int dimensions can overflow an int.
  if (int64_t{f->width} * f->height > int64_t{said->width} * said->height) {
    return Unreadable("cannot decode its video: its pictures are larger than it declares");
  }
  // Returns the same context while the parameters are unchanged, otherwise frees it and makes a
  // new one, so the result must replace sws_.
  sws_ = Av().sws_getCachedContext(sws_, f->width, f->height, static_cast<AVPixelFormat>(f->format), plan_.width,
                              plan_.height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (sws_ == nullptr) return Unreadable("cannot decode its video: its pictures cannot be scaled");
  // A new context starts with default colour settings, so they are set again whenever the input
  // size or format changes, the same condition that makes one.
  if (f->width != scaled_w_ || f->height != scaled_h_ || f->format != scaled_fmt_) {
    scaled_w_ = f->width;
    scaled_h_ = f->height;
    scaled_fmt_ = f->format;
    // Untagged pictures follow the usual rule: BT.709 from 720 lines up, BT.601 below.
    int from = f->colorspace != AVCOL_SPC_UNSPECIFIED ? f->colorspace : f->height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    // The input is full range only if tagged so. The output is BT.709 in limited range, with
    // brightness, contrast and saturation left neutral.
    Av().sws_setColorspaceDetails(sws_, Av().sws_getCoefficients(from), f->color_range == AVCOL_RANGE_JPEG,
                             Av().sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
  }
  // The encoder may still hold the last picture's buffer.
  int r = Av().av_frame_make_writable(held_);
  if (r < 0) return Failed("the converter took no more video", r);
  Av().sws_scale(sws_, f->data, f->linesize, 0, f->height, held_->data, held_->linesize);
  return Ok();
}

// Moves every packet the encoder has ready into the file. Call it after each frame sent, and after
// a null frame to collect the rest.
Status LibavSource::Write(AVCodecContext* enc, AVStream* st, const char* what) {
  for (;;) {
    int r = Av().avcodec_receive_packet(enc, pkt_);
    // The encoder either wants more input or is fully flushed; both are a normal end here.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return Ok();
    if (r < 0) return Failed(what, r);
    // x264 leaves it out; without it the last picture falls outside the track's edit.
    if (pkt_->duration == 0 && enc == venc_) {
      // One frame in encoder ticks: 3000 at 30 frames per second and 1/90,000.
      pkt_->duration = Av().av_rescale_q(1, AVRational{1, plan_.fps}, enc->time_base);
    }
    Av().av_packet_rescale_ts(pkt_, enc->time_base, st->time_base);
    pkt_->stream_index = st->index;
    // Takes over the packet's data and leaves pkt_ blank for the next round, even on failure.
    if ((r = Av().av_interleaved_write_frame(out_, pkt_)) < 0) return Failed("the converter stopped", r);
  }
}

// Encodes or drops the picture from the last Next. Without one waiting, as after a sound sample or
// a second call, it does nothing.
Status LibavSource::Take(bool keep) {
  if (!holding_) return Ok();
  holding_ = false;
  if (!keep) return Ok();
  int64_t pts = std::max<int64_t>(0, Av().av_rescale_q(held_t_.count(), kNs, kVideoTime));
  // The encoder needs strictly rising timestamps. If the last was 3000 and this one also comes to
  // 3000, it is sent as 3001.
  if (pts <= last_video_pts_) pts = last_video_pts_ + 1;
  last_video_pts_ = pts;
  held_->pts = pts;
  // Leaves the choice of frame type to the encoder.
  held_->pict_type = AV_PICTURE_TYPE_NONE;
  int r = Av().avcodec_send_frame(venc_, held_);
  if (r < 0) return Failed("the converter took no more video", r);
  return Write(venc_, vout_, "the converter took no more video");
}

// Converts one decoded frame to the encoder's format and queues it. A null `f` flushes what the
// resampler still holds and is allowed only once swr_ exists, which Drain checks.
Status LibavSource::Resample(const AVFrame* f, std::chrono::nanoseconds t) {
  if (swr_ == nullptr) {
    AVChannelLayout from{};
    // Such a frame gives only a channel count, so the usual layout for that count is assumed.
    if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      Av().av_channel_layout_default(&from, f->ch_layout.nb_channels);
    } else if (Av().av_channel_layout_copy(&from, &f->ch_layout) < 0) {
      return Failed("cannot decode its sound", AVERROR(ENOMEM));
    }
    int r = Av().swr_alloc_set_opts2(&swr_, &aenc_->ch_layout, AV_SAMPLE_FMT_FLTP, plan_.audio_rate, &from,
                                static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
    Av().av_channel_layout_uninit(&from);
    if (r < 0 || (r = Av().swr_init(swr_)) < 0) return CannotRead("cannot decode its sound", r);
    // Only the first frame's time sets where the sound starts: 0.5 s at 48,000 Hz gives 24,000.
    // From there EncodeSound counts samples.
    next_audio_pts_ = std::max<int64_t>(0, Av().av_rescale_q(t.count(), kNs, aenc_->time_base));
  }
  // An upper bound that includes samples buffered inside the resampler from earlier frames.
  int room = Av().swr_get_out_samples(swr_, f != nullptr ? f->nb_samples : 0);
  if (room < 0) return CannotRead("cannot decode its sound", room);
  // Two planes are enough because MakePlan allows at most two channels; a plan with more would
  // overrun this array and planes_.
  uint8_t* out[2] = {};
  for (int c = 0; c < plan_.audio_channels; ++c) {
    // One extra element keeps data() pointing at real storage when room is 0.
    planes_[c].resize(static_cast<size_t>(room) + 1);
    out[c] = reinterpret_cast<uint8_t*>(planes_[c].data());
  }
  int got = f != nullptr
                ? Av().swr_convert(swr_, out, room, const_cast<const uint8_t**>(f->extended_data), f->nb_samples)
                         : Av().swr_convert(swr_, out, room, nullptr, 0);
  if (got < 0) return CannotRead("cannot decode its sound", got);
  if (got > 0 && Av().av_audio_fifo_write(fifo_, reinterpret_cast<void**>(out), got) < got) {
    return Failed("the converter took no more sound", AVERROR(ENOMEM));
  }
  // Flushing the resampler also ends the sound, so the last incomplete frame is sent too.
  return EncodeSound(f == nullptr);
}

// Whole encoder frames from the FIFO; at the end also the short rest.
Status LibavSource::EncodeSound(bool last) {
  int frame = aenc_->frame_size > 0 ? aenc_->frame_size : 1024;
  // With 2500 samples queued and frames of 1024, two frames go out and 452 samples wait for more
  // input, or are sent as a short frame at the end.
  while (Av().av_audio_fifo_size(fifo_) >= frame || (last && Av().av_audio_fifo_size(fifo_) > 0)) {
    // The encoder may still refer to the previous chunk's buffer, and writing into it would alter
    // sound already sent.
    int r = Av().av_frame_make_writable(chunk_);
    if (r < 0) return Failed("the converter took no more sound", r);
    int n = std::min(frame, Av().av_audio_fifo_size(fifo_));
    chunk_->nb_samples = n;
    Av().av_audio_fifo_read(fifo_, reinterpret_cast<void**>(chunk_->data), n);
    chunk_->pts = next_audio_pts_;
    next_audio_pts_ += n;
    if ((r = Av().avcodec_send_frame(aenc_, chunk_)) < 0) return Failed("the converter took no more sound", r);
    ORVY_TRY(Write(aenc_, aout_, "the converter took no more sound"));
  }
  return Ok();
}

// Returns one picture or one sound frame per call, reading packets until a decoder yields
// something. Both decoders are emptied before another packet is read, because one packet can yield
// several frames and a decoder with frames pending may refuse input.
Result<Sample> LibavSource::Next() {
  holding_ = false;  // not taken: dropped
  if (done_) return Sample{};
  for (;;) {
    if (!video_drained_) {
      int r = Av().avcodec_receive_frame(vdec_, frame_);
      if (r == 0) {
        held_t_ = TimeOf(frame_, video_);
        Status scaled = Scale(frame_);
        // Released before the result is checked, so an error return leaves no decoded data in
        // frame_.
        Av().av_frame_unref(frame_);
        if (!scaled.ok()) return scaled.error();
        holding_ = true;
        // Nothing is encoded yet: the caller decides with Take, using the time returned here.
        return Sample{SampleKind::video, held_t_};
      }
      // After the last packet, a decoder that asks for more input has nothing left to give;
      // counting that as its end keeps the loop from spinning forever.
      if (r == AVERROR_EOF || (r == AVERROR(EAGAIN) && read_all_)) {
        video_drained_ = true;
      } else if (r != AVERROR(EAGAIN)) {
        return CannotRead("cannot decode its video", r);
      }
    }
    if (adec_ != nullptr && !sound_drained_) {
      int r = Av().avcodec_receive_frame(adec_, frame_);
      if (r == 0) {
        std::chrono::nanoseconds t = TimeOf(frame_, sound_);
        Status written = Resample(frame_, t);
        Av().av_frame_unref(frame_);
        if (!written.ok()) return written.error();
        // This sound is already resampled and queued, so the sample only tells the caller how far
        // the source has come.
        return Sample{SampleKind::audio, t};
      }
      if (r == AVERROR_EOF || (r == AVERROR(EAGAIN) && read_all_)) {
        sound_drained_ = true;
      } else if (r != AVERROR(EAGAIN)) {
        return CannotRead("cannot decode its sound", r);
      }
    }
    if (read_all_) {
      if (video_drained_ && (adec_ == nullptr || sound_drained_)) break;
      continue;
    }
    int r = Av().av_read_frame(in_, pkt_);
    if (r == AVERROR_EOF) {
      read_all_ = true;
      // A null packet puts the decoder into draining mode, so it hands out the frames it held
      // back.
      Av().avcodec_send_packet(vdec_, nullptr);
      if (adec_ != nullptr) Av().avcodec_send_packet(adec_, nullptr);
      continue;
    }
    if (r < 0) return CannotRead(video_drained_ ? "cannot decode its sound" : "cannot decode its video", r);
    // Packets of other streams get no decoder and are dropped.
    AVCodecContext* dec = pkt_->stream_index == video_ ? vdec_ : pkt_->stream_index == sound_ ? adec_ : nullptr;
    // A packet the decoder refuses is skipped: one broken packet costs a picture, not the video.
    if (dec != nullptr) (void)Av().avcodec_send_packet(dec, pkt_);
    Av().av_packet_unref(pkt_);
  }
  ORVY_TRY(Drain());
  // Set only after Drain succeeds. Later calls then return the empty sample without flushing the
  // encoders twice.
  done_ = true;
  return Sample{};
}

// Flushes in the order data flows: the resampler's tail must reach the sound encoder before that
// encoder is told to end.
Status LibavSource::Drain() {
  if (last_video_pts_ < 0) return Unreadable("cannot decode its video: no picture could be decoded");
  // Without a decoded sound frame there is no resampler to flush, and Resample could not build one
  // from a null frame.
  if (swr_ != nullptr) ORVY_TRY(Resample(nullptr, {}));
  if (aenc_ != nullptr) {
    int r = Av().avcodec_send_frame(aenc_, nullptr);
    if (r < 0) return Failed("the converter took no more sound", r);
    ORVY_TRY(Write(aenc_, aout_, "the converter took no more sound"));
  }
  // A null frame makes the encoder release the pictures it holds for lookahead and reordering.
  int r = Av().avcodec_send_frame(venc_, nullptr);
  if (r < 0) return Failed("the converter took no more video", r);
  return Write(venc_, vout_, "the converter took no more video");
}

// Call after Next has reported the end, when the encoders' last packets are in the muxer. The
// trailer writes the index, without which the MP4 cannot be played.
Status LibavSource::Finish() {
  int r = Av().av_write_trailer(out_);
  if (r < 0) return Failed("cannot finish the converted file", r);
  // Closing flushes buffered bytes, so a late write error shows up here. It also nulls pb, which
  // keeps Close from closing it again.
  if ((r = Av().avio_closep(&out_->pb)) < 0) return Failed("cannot finish the converted file", r);
  return Ok();
}

// Works from any partly built state, as FFmpeg's free functions accept null and those given an
// address also reset the pointer. It writes no trailer, so an output not finished before stays
// incomplete.
void LibavSource::Close() {
  if (out_ != nullptr) {
    // avformat_free_context does not close the file handle.
    if (out_->pb != nullptr) Av().avio_closep(&out_->pb);
    Av().avformat_free_context(out_);
    out_ = nullptr;
  }
  Av().avcodec_free_context(&venc_);
  Av().avcodec_free_context(&aenc_);
  Av().avcodec_free_context(&vdec_);
  Av().avcodec_free_context(&adec_);
  Av().sws_freeContext(sws_);
  // sws_freeContext gets the pointer by value, so it is reset by hand to allow a second call.
  sws_ = nullptr;
  Av().swr_free(&swr_);
  if (fifo_ != nullptr) Av().av_audio_fifo_free(fifo_);
  fifo_ = nullptr;
  Av().av_frame_free(&frame_);
  Av().av_frame_free(&held_);
  Av().av_frame_free(&chunk_);
  Av().av_packet_free(&pkt_);
  Av().avformat_close_input(&in_);
  holding_ = false;
}

}  // namespace

Result<std::unique_ptr<Source>> OpenLibavSource(const std::string& path, const CancelPtr& cancel) {
  // Must come first: Av() dereferences the loaded libraries without checking.
  ORVY_TRY(LoadLibav());
  // The interrupt callback dereferences its signal, so a caller without one gets a fresh signal.
  auto source = std::make_unique<LibavSource>(cancel ? cancel : CancelSignal::Make());
  ORVY_TRY(source->Open(path));
  return std::unique_ptr<Source>(std::move(source));
}

}  // namespace orvy::videoconv
