/* A stand-in for a neural speech enhancer, with the C interface such a library offers: a
 * state made from a model archive and an attenuation limit, 480-sample frames at 48 kHz,
 * three local-SNR thresholds and one call per frame that returns the frame's local SNR.
 * Underneath are the standard denoiser and a Wiener filter of the input beside it, blended
 * on a filter bank; the "model archive" only names that engine, its rate and its hop. */
#ifndef ORVY_MEDIA_DEEPFILTER_ENGINE_H_
#define ORVY_MEDIA_DEEPFILTER_ENGINE_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct orvy_df_state orvy_df_state;

/* Null when the archive cannot be read or describes another engine or rate. */
orvy_df_state* orvy_df_create(const char* archive_path, float atten_lim_db);
size_t orvy_df_frame_length(const orvy_df_state* st);
/* Below min_db the frame is attenuated by the limit; above max_db_erb it passes as it came
 * in; in between it is denoised. max_db_df is kept for the interface. */
void orvy_df_set_thresholds(orvy_df_state* st, float min_db, float max_db_erb, float max_db_df);
/* One frame of frame_length floats in [-1, 1]; returns its local SNR in dB. */
float orvy_df_process_frame(orvy_df_state* st, const float* input, float* output);
void orvy_df_free(orvy_df_state* st);

#ifdef __cplusplus
}
#endif

#endif
