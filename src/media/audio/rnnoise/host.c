#include "media/audio/rnnoise/host.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "media/audio/rnnoise/layers.h"
#include "rnnoise.h"
#include "wasm-rt-impl.h"

/* The module's two imports reach the instance's memory through this. */
struct Z_a_instance_t {
  Z_rnnoise_instance_t* module;
};

struct orvy_rnnoise {
  Z_rnnoise_instance_t module; /* first: the module's calls back find the denoiser from it */
  struct Z_a_instance_t host;
  u32 state;
  u32 in;
  u32 out;
  int translated_only;
};

static pthread_mutex_t runtime = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t once = PTHREAD_ONCE_INIT;

static void init_runtime(void) {
  wasm_rt_init();
  Z_rnnoise_init_module();
}

/* The heap asks to grow to `requested` bytes: 1 when it may, 0 when not. */
u32 Z_aZ_a(struct Z_a_instance_t* host, u32 requested) {
  wasm_rt_memory_t* mem = &host->module->w2c_c;
  u64 pages = ((u64)requested + 65535) / 65536;
  if (pages <= mem->pages) return 1;
  return wasm_rt_grow_memory(mem, (u32)(pages - mem->pages)) != (u32)-1;
}

/* A large copy inside the memory (the two ranges may overlap). */
void Z_aZ_b(struct Z_a_instance_t* host, u32 dest, u32 src, u32 n) {
  wasm_rt_memory_t* mem = &host->module->w2c_c;
  if ((u64)dest + n > mem->size || (u64)src + n > mem->size) wasm_rt_trap(WASM_RT_TRAP_OOB);
  memmove(mem->data + dest, mem->data + src, n);
}

/* The module's recurrent layer: computed natively unless this denoiser runs the module as
 * translated, or the layer is not one the native code takes. The translated function is
 * built under its own name (the build rewrites the translation to call these). */
void orvy_rnnoise_gru_translated(Z_rnnoise_instance_t* module, u32 layer, u32 state, u32 input);
void orvy_rnnoise_gru(Z_rnnoise_instance_t* module, u32 layer, u32 state, u32 input) {
  const orvy_rnnoise* rn = (const orvy_rnnoise*)module;
  if (!rn->translated_only && orvy_rnnoise_gru_native(&module->w2c_c, layer, state, input)) return;
  orvy_rnnoise_gru_translated(module, layer, state, input);
}

/* The pitch search's cross-correlation, likewise. */
void orvy_rnnoise_xcorr_translated(Z_rnnoise_instance_t* module, u32 x, u32 y, u32 xcorr, u32 len, u32 max_pitch);
void orvy_rnnoise_xcorr(Z_rnnoise_instance_t* module, u32 x, u32 y, u32 xcorr, u32 len, u32 max_pitch) {
  const orvy_rnnoise* rn = (const orvy_rnnoise*)module;
  if (!rn->translated_only &&
      orvy_rnnoise_xcorr_native(&module->w2c_c, x, y, xcorr, (int32_t)len, (int32_t)max_pitch)) {
    return;
  }
  orvy_rnnoise_xcorr_translated(module, x, y, xcorr, len, max_pitch);
}

/* The FFT, likewise. */
void orvy_rnnoise_fft_translated(Z_rnnoise_instance_t* module, u32 state, u32 in, u32 out);
void orvy_rnnoise_fft(Z_rnnoise_instance_t* module, u32 state, u32 in, u32 out) {
  const orvy_rnnoise* rn = (const orvy_rnnoise*)module;
  if (!rn->translated_only && orvy_rnnoise_fft_native(&module->w2c_c, state, in, out)) return;
  orvy_rnnoise_fft_translated(module, state, in, out);
}

static orvy_rnnoise* make(int translated_only) {
  pthread_once(&once, init_runtime);
  orvy_rnnoise* rn = calloc(1, sizeof *rn);
  if (rn == NULL) return NULL;
  rn->translated_only = translated_only;
  rn->host.module = &rn->module;
  pthread_mutex_lock(&runtime);
  volatile int ok = 0;
  Z_rnnoise_instantiate(&rn->module, &rn->host);
  if (wasm_rt_impl_try() == 0) {
    Z_rnnoiseZ_d(&rn->module);                                /* constructors */
    rn->state = Z_rnnoiseZ_f(&rn->module, 0);                 /* rnnoise_create(built-in model) */
    rn->in = Z_rnnoiseZ_g(&rn->module, ORVY_RNNOISE_PIECE * 4);  /* malloc */
    rn->out = Z_rnnoiseZ_g(&rn->module, ORVY_RNNOISE_PIECE * 4);
    ok = rn->state != 0 && rn->in != 0 && rn->out != 0;
  }
  pthread_mutex_unlock(&runtime);
  if (!ok) {
    Z_rnnoise_free(&rn->module);
    free(rn);
    return NULL;
  }
  return rn;
}

orvy_rnnoise* orvy_rnnoise_new(void) { return make(0); }

orvy_rnnoise* orvy_rnnoise_new_translated(void) { return make(1); }

float orvy_rnnoise_process(orvy_rnnoise* rn, float* out, const float* in) {
  volatile float p = -1; /* kept across a trap's longjmp */
  pthread_mutex_lock(&runtime);
  if (wasm_rt_impl_try() == 0) {
    memcpy(rn->module.w2c_c.data + rn->in, in, ORVY_RNNOISE_PIECE * 4);
    p = Z_rnnoiseZ_j(&rn->module, rn->state, rn->out, rn->in); /* rnnoise_process_frame */
    /* The memory may have moved while the module ran. */
    memcpy(out, rn->module.w2c_c.data + rn->out, ORVY_RNNOISE_PIECE * 4);
  }
  pthread_mutex_unlock(&runtime);
  return p;
}

void orvy_rnnoise_free(orvy_rnnoise* rn) {
  if (rn == NULL) return;
  pthread_mutex_lock(&runtime);
  if (wasm_rt_impl_try() == 0) {
    Z_rnnoiseZ_h(&rn->module, rn->state); /* rnnoise_destroy */
    Z_rnnoiseZ_i(&rn->module, rn->in);    /* free */
    Z_rnnoiseZ_i(&rn->module, rn->out);
  }
  pthread_mutex_unlock(&runtime);
  Z_rnnoise_free(&rn->module);
  free(rn);
}
