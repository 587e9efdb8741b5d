// FFmpeg's libraries, loaded by the first conversion instead of with the program. Linked in,
// they and the sixty-odd libraries they bring (codecs, network protocols, disc readers) were
// mapped and relocated at every start, before the window opened, and one of them times the
// clock in its constructor; most runs convert nothing. The functions the conversion calls are
// looked up once, by name, in the libraries of the major versions these headers describe.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "common/result.h"

namespace orvy::videoconv {

// Every FFmpeg function the conversion calls (header-inline ones such as av_q2d are not here).
#define ORVY_LIBAV_FUNCTIONS(X)                                                                                   \
  X(avutil, av_audio_fifo_alloc)                                                                                  \
  X(avutil, av_audio_fifo_free)                                                                                   \
  X(avutil, av_audio_fifo_read)                                                                                   \
  X(avutil, av_audio_fifo_size)                                                                                   \
  X(avutil, av_audio_fifo_write)                                                                                  \
  X(avutil, av_channel_layout_copy)                                                                               \
  X(avutil, av_channel_layout_default)                                                                            \
  X(avutil, av_channel_layout_uninit)                                                                             \
  X(avutil, av_dict_free)                                                                                         \
  X(avutil, av_dict_set)                                                                                          \
  X(avutil, av_frame_alloc)                                                                                       \
  X(avutil, av_frame_free)                                                                                        \
  X(avutil, av_frame_get_buffer)                                                                                  \
  X(avutil, av_frame_make_writable)                                                                               \
  X(avutil, av_frame_unref)                                                                                       \
  X(avutil, av_log_set_level)                                                                                     \
  X(avutil, av_rescale_q)                                                                                         \
  X(avutil, av_strerror)                                                                                          \
  X(swresample, swr_alloc_set_opts2)                                                                              \
  X(swresample, swr_convert)                                                                                      \
  X(swresample, swr_free)                                                                                         \
  X(swresample, swr_get_out_samples)                                                                              \
  X(swresample, swr_init)                                                                                         \
  X(swscale, sws_freeContext)                                                                                     \
  X(swscale, sws_getCachedContext)                                                                                \
  X(swscale, sws_getCoefficients)                                                                                 \
  X(swscale, sws_scale)                                                                                           \
  X(swscale, sws_setColorspaceDetails)                                                                            \
  X(avcodec, av_packet_alloc)                                                                                     \
  X(avcodec, av_packet_free)                                                                                      \
  X(avcodec, av_packet_rescale_ts)                                                                                \
  X(avcodec, av_packet_unref)                                                                                     \
  X(avcodec, avcodec_alloc_context3)                                                                              \
  X(avcodec, avcodec_find_decoder)                                                                                \
  X(avcodec, avcodec_find_encoder_by_name)                                                                        \
  X(avcodec, avcodec_free_context)                                                                                \
  X(avcodec, avcodec_open2)                                                                                       \
  X(avcodec, avcodec_parameters_from_context)                                                                     \
  X(avcodec, avcodec_parameters_to_context)                                                                       \
  X(avcodec, avcodec_receive_frame)                                                                               \
  X(avcodec, avcodec_receive_packet)                                                                              \
  X(avcodec, avcodec_send_frame)                                                                                  \
  X(avcodec, avcodec_send_packet)                                                                                 \
  X(avformat, av_guess_sample_aspect_ratio)                                                                       \
  X(avformat, av_interleaved_write_frame)                                                                         \
  X(avformat, av_read_frame)                                                                                      \
  X(avformat, av_stream_get_side_data)                                                                            \
  X(avformat, av_stream_new_side_data)                                                                            \
  X(avformat, av_write_trailer)                                                                                   \
  X(avformat, avformat_alloc_context)                                                                             \
  X(avformat, avformat_alloc_output_context2)                                                                     \
  X(avformat, avformat_close_input)                                                                               \
  X(avformat, avformat_find_stream_info)                                                                          \
  X(avformat, avformat_free_context)                                                                              \
  X(avformat, avformat_new_stream)                                                                                \
  X(avformat, avformat_open_input)                                                                                \
  X(avformat, avformat_write_header)                                                                              \
  X(avformat, avio_closep)                                                                                        \
  X(avformat, avio_open)

// One function pointer for each entry of ORVY_LIBAV_FUNCTIONS, named like the function itself, so
// a call through the table reads like a direct one: api->av_frame_alloc(). The pointers start as
// null. LoadLibav hands out the table only after every look-up has succeeded, so code that gets it
// from there needn't test single fields; a Libav made elsewhere holds only nulls. To use another
// FFmpeg function, add it to the list under the library that exports it: the field here and the
// look-up in Load both come from that entry.
struct Libav {
// X(avutil, av_frame_alloc) becomes a field av_frame_alloc of type AVFrame* (*)(). The type is
// taken from FFmpeg's own declaration, so a call with wrong arguments fails to compile, just as a
// direct call would. decltype doesn't evaluate its operand, so naming the function here doesn't
// make the program link against the library. The leading :: picks the global function and not the
// field of the same name being declared. `lib` is unused here; the look-up needs it to choose the
// handle.
#define ORVY_LIBAV_FIELD(lib, name) decltype(&::name) name = nullptr;
  // Expands to the whole list of fields in list order. The cast in Load uses the same decltype, so
  // a field and the address stored in it agree in type. That type is only as right as the headers,
  // which is why the libraries are opened by the major version those headers state.
  ORVY_LIBAV_FUNCTIONS(ORVY_LIBAV_FIELD)
#undef ORVY_LIBAV_FIELD
};

// The libraries, loaded on the first call (any thread; later calls wait for the first and
// get its answer); an error names the library or function that is missing.
Result<const Libav*> LoadLibav();

}  // namespace orvy::videoconv
