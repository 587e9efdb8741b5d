/* The module's heaviest functions computed natively on its memory: the model's recurrent
 * layers, the pitch search's cross-correlation and the FFT. The translated code adds one
 * product at a time into each sum, a chain the processor waits on at every step, with a
 * bounds check on every value read. Here one weight row (or one sample) goes into all sums
 * at once, in the same order for each sum, and the FFT's butterflies do the translated
 * operations in their order, so every output is the translated code's to the bit. */
#ifndef ORVY_MEDIA_RNNOISE_LAYERS_H_
#define ORVY_MEDIA_RNNOISE_LAYERS_H_

#include <stdint.h>

#include "wasm-rt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The module's compute_gru (layer, state, input) at those addresses of `mem`: 1 when done,
 * 0 when the layer is not one computed here (too large, or reaching outside the memory),
 * and nothing has been written. */
int orvy_rnnoise_gru_native(wasm_rt_memory_t* mem, uint32_t layer, uint32_t state, uint32_t input);

/* The module's celt_pitch_xcorr (x, y, xcorr, len, max_pitch): xcorr[i] is the sum of
 * x[j] * y[i + j] over j in order. 1 when done, 0 when not taken (as above). */
int orvy_rnnoise_xcorr_native(wasm_rt_memory_t* mem, uint32_t x, uint32_t y, uint32_t xcorr, int32_t len,
                              int32_t max_pitch);

/* The module's opus_fft_c (state, in, out). 1 when done, 0 when not taken (as above). */
int orvy_rnnoise_fft_native(wasm_rt_memory_t* mem, uint32_t state, uint32_t in, uint32_t out);

#ifdef __cplusplus
}
#endif

#endif
