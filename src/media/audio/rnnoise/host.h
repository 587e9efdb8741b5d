/* The rnnoise WebAssembly module translated to C, behind a small C interface: one
 * instance of the module per denoiser, its memory addressed by offsets that stay valid when
 * the memory grows and its base moves. Every call into the module runtime is serialised,
 * since the runtime keeps its trap target and call depth in process globals. */
#ifndef ORVY_MEDIA_RNNOISE_HOST_H_
#define ORVY_MEDIA_RNNOISE_HOST_H_

#ifdef __cplusplus
extern "C" {
#endif

#define ORVY_RNNOISE_PIECE 480

typedef struct orvy_rnnoise orvy_rnnoise;

/* A denoiser with the built-in model, or null when the module cannot be set up. */
orvy_rnnoise* orvy_rnnoise_new(void);
/* The same with every layer run as translated: what the native layers must match. */
orvy_rnnoise* orvy_rnnoise_new_translated(void);
/* Denoises one piece of 480 floats at 16-bit scale; returns its voice probability, or a
 * negative value when the module trapped. */
float orvy_rnnoise_process(orvy_rnnoise* rn, float* out, const float* in);
void orvy_rnnoise_free(orvy_rnnoise* rn);

#ifdef __cplusplus
}
#endif

#endif
