/*
 * Computes a recurrent layer, a cross-correlation and an FFT directly on the module's linear
 * memory. Each entry point reads sizes and addresses, holds them against fixed limits and the
 * memory's size, and answers 0 before any write, which makes host.c run the translated function
 * instead. Past the checks it copies its operands into local arrays, works there and stores the
 * result with one memcpy at the end. Nothing is kept here between calls: the layer's state lives
 * in the module's memory. The order and grouping of the float operations must stay, since
 * regrouping changes the rounding.
 */
#include "media/audio/rnnoise/layers.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

/* The module's arrays: z, r and h of at most 128 neurons each on its stack; inputs are
 * bounded by the dense layers in front, well below this. */
enum { kMaxNeurons = 128, kMaxInputs = 512 };
/* The pitch search correlates at most a frame of 960 samples over 768 lags. */
enum { kMaxCorrelated = 1024, kMaxLags = 1024 };
/* Where the module keeps its tanh table (201 values, 0 to 8 in steps of 0.04). */
enum { kTansigTable = 1072, kTansigEntries = 201 };
/* The weights are stored as integers of 1/256. */
static const float kWeightScale = 0.00390625f;

/* The sum is 64-bit so that it cannot wrap: 4294967280 + 24 is compared as 4294967304, not as 8. */
static int Within(const wasm_rt_memory_t* mem, uint64_t at, uint64_t bytes) { return at + bytes <= mem->size; }

/* Does no check of its own, so Within must have covered the address. memcpy also serves offsets
   that are not aligned. */
static uint32_t Word(const wasm_rt_memory_t* mem, uint32_t at) {
  uint32_t v;
  memcpy(&v, mem->data + at, sizeof v);
  return v;
}

/* The module's tansig_approx, operation for operation. */
static float Tansig(const float* table, float x) {
  /* Written as a negation so that NaN is answered here too, with 1, and never reaches the
     conversion to int. */
  if (!(x < 8)) return 1;
  if (!(x > -8)) return -1;
  if (x != x) return 0;
  const int negative = x < 0;
  if (negative) x = -x;
  /* Picks the nearest table entry: for x = 1.03, 26.25 is floored to 26, and the next line leaves
     x = 1.03 - 1.04 = -0.01, the distance from that entry. */
  const int i = (int)floorf(x * 25 + 0.5f); /* 0 to 200: x is below 8 here */
  x = (float)i * -0.04f + x;
  float y = table[i];
  /* The slope of tanh at the entry; the next line is the second-order expansion around it, which
     carries the table value over the remaining distance. */
  const float dy = 1 - y * y;
  y = x * dy * (1 - y * x) + y;
  return negative ? -y : y;
}

/* The module's sigmoid_approx: its last step is in double. */
static float Sigmoid(const float* table, float x) { return (float)((double)Tansig(table, x * 0.5f) * 0.5 + 0.5); }

/* WebAssembly's max(x, 0). */
static float Relu(float x) {
  if (x != x) return NAN;
  /* Turns negative zero into positive zero; the bits differ even though the two compare equal. */
  if (x == 0) return 0;
  return x > 0 ? x : 0;
}

/* The layer is six 32-bit words: the addresses of bias, input weights and recurrent weights, then
   input count, neuron count and activation. Weights are signed bytes, one row per input or neuron,
   each row holding the columns of all three gates. With n = 24 a row is 72 bytes: 0 to 23 update,
   24 to 47 reset, 48 to 71 candidate. */
int orvy_rnnoise_gru_native(wasm_rt_memory_t* mem, uint32_t layer, uint32_t state_at, uint32_t input_at) {
  if (!Within(mem, layer, 24) || !Within(mem, kTansigTable, 4 * kTansigEntries)) return 0;
  const uint32_t bias_at = Word(mem, layer), in_w_at = Word(mem, layer + 4), rec_w_at = Word(mem, layer + 8);
  const int32_t m = (int32_t)Word(mem, layer + 12), n = (int32_t)Word(mem, layer + 16);
  const uint32_t activation = Word(mem, layer + 20);
  /* The upper limits are the sizes of the local arrays below. An m of 0 or less is taken as a
     layer without input. */
  if (n <= 0 || n > kMaxNeurons || m > kMaxInputs) return 0;
  const uint64_t stride = 3 * (uint64_t)n;
  const int with_input = m > 0;
  if (!Within(mem, bias_at, stride) || !Within(mem, rec_w_at, stride * (uint64_t)n) ||
      !Within(mem, state_at, 4 * (uint64_t)n)) {
    return 0;
  }
  if (with_input && (!Within(mem, in_w_at, stride * (uint64_t)m) || !Within(mem, input_at, 4 * (uint64_t)m))) {
    return 0;
  }
  const float* table = (const float*)(const void*)(mem->data + kTansigTable);
  const int8_t* bias = (const int8_t*)(mem->data + bias_at);
  const int8_t* in_w = (const int8_t*)(mem->data + in_w_at);
  const int8_t* rec_w = (const int8_t*)(mem->data + rec_w_at);
  float state[kMaxNeurons], input[kMaxInputs];
  memcpy(state, mem->data + state_at, 4 * (size_t)n);
  if (with_input) memcpy(input, mem->data + input_at, 4 * (size_t)m);

  /* The three gates' sums side by side: update (z), reset (r), candidate. */
  const int cols = (int)stride, gates = 2 * n;
  float sum[3 * kMaxNeurons];
  for (int c = 0; c < cols; ++c) sum[c] = (float)bias[c];
  if (with_input) {
    for (int j = 0; j < m; ++j) {
      const int8_t* row = in_w + (size_t)j * stride;
      const float x = input[j];
      for (int c = 0; c < cols; ++c) sum[c] = (float)row[c] * x + sum[c];
    }
  }
  for (int j = 0; j < n; ++j) {
    const int8_t* row = rec_w + (size_t)j * stride;
    const float s = state[j];
    /* Stops before the candidate's columns: their recurrent part needs the reset gate, which is
       known only once these sums are complete. */
    for (int c = 0; c < gates; ++c) sum[c] = (float)row[c] * s + sum[c];
  }
  float z[kMaxNeurons], r[kMaxNeurons];
  for (int i = 0; i < n; ++i) {
    z[i] = Sigmoid(table, sum[i] * kWeightScale);
    r[i] = Sigmoid(table, sum[n + i] * kWeightScale);
  }
  /* The last third of sum, which already holds the candidate's bias and input part. */
  float* cand = sum + gates;
  for (int j = 0; j < n; ++j) {
    const int8_t* row = rec_w + (size_t)j * stride + gates;
    const float s = state[j], reset = r[j];
    /* State times weight comes first, then reset; multiplying state by reset ahead of the loop
       would round differently. */
    for (int i = 0; i < n; ++i) cand[i] = s * (float)row[i] * reset + cand[i];
  }
  float h[kMaxNeurons];
  for (int i = 0; i < n; ++i) {
    const float scaled = cand[i] * kWeightScale;
    float a;
    if (activation == 0) {
      a = Tansig(table, scaled);
    } else if (activation == 1) {
      a = Sigmoid(table, scaled);
    } else {
      a = Relu(scaled);
    }
    /* The update gate is the share of the old state that is kept: z = 0.75, state 0.4 and a = 0.8
       give 0.3 + 0.2 = 0.5. */
    h[i] = z[i] * state[i] + a * (1 - z[i]);
  }
  memcpy(mem->data + state_at, h, 4 * (size_t)n);
  return 1;
}

int orvy_rnnoise_xcorr_native(wasm_rt_memory_t* mem, uint32_t x_at, uint32_t y_at, uint32_t out_at, int32_t len,
                              int32_t max_pitch) {
  /* Below four the translated kernel takes another path; the module never asks for it. */
  if (len < 4 || len > kMaxCorrelated || max_pitch < 1 || max_pitch > kMaxLags) return 0;
  /* What the translated kernel reads of y: up to len + max_pitch - 2. */
  const uint64_t ys = (uint64_t)len + (uint64_t)max_pitch - 1;
  /* For len 960 and max_pitch 768 the last y read is 959 + 767 = 1726, so 1727 floats must lie
     inside the memory. */
  if (!Within(mem, x_at, 4 * (uint64_t)len) || !Within(mem, y_at, 4 * ys) ||
      !Within(mem, out_at, 4 * (uint64_t)max_pitch)) {
    return 0;
  }
  float x[kMaxCorrelated], y[kMaxCorrelated + kMaxLags], sum[kMaxLags];
  memcpy(x, mem->data + x_at, 4 * (size_t)len);
  memcpy(y, mem->data + y_at, 4 * (size_t)ys);
  for (int i = 0; i < max_pitch; ++i) sum[i] = 0;
  /* Each x[j] goes into every lag before the next one is read: at j = 3, lag 5 takes y[8]. */
  for (int j = 0; j < len; ++j) {
    const float xj = x[j];
    const float* yj = y + j;
    for (int i = 0; i < max_pitch; ++i) sum[i] = xj * yj[i] + sum[i];
  }
  memcpy(mem->data + out_at, sum, 4 * (size_t)max_pitch);
  return 1;
}

/* The FFT: the module's opus_fft_c (a mixed-radix FFT of radixes 3, 4 and 5 here), each
 * butterfly's operations in the same order. */
typedef struct {
  float r, i;
} Cpx;

enum { kMaxFft = 1024, kMaxStages = 8 };

static Cpx Mul(Cpx a, Cpx b) {
  Cpx m;
  m.r = a.r * b.r - a.i * b.i;
  m.i = a.r * b.i + a.i * b.r;
  return m;
}
static Cpx Add(Cpx a, Cpx b) {
  Cpx c = {a.r + b.r, a.i + b.i};
  return c;
}
static Cpx Sub(Cpx a, Cpx b) {
  Cpx c = {a.r - b.r, a.i - b.i};
  return c;
}

/* Joins n groups that start mm values apart; the four legs of a butterfly lie m apart. Works in
   place, as the other two radixes do. */
static void Radix4(Cpx* out, int fstride, const Cpx* tw, int m, int n, int mm) {
  /* With m at 1 every twiddle index would be 0, a factor of one, so the products are left out. */
  if (m == 1) {
    for (int i = 0; i < n; ++i) {
      Cpx* f = out + 4 * i;
      const Cpx s0 = Sub(f[0], f[2]);
      f[0] = Add(f[0], f[2]);
      Cpx s1 = Add(f[1], f[3]);
      f[2] = Sub(f[0], s1);
      f[0] = Add(f[0], s1);
      s1 = Sub(f[1], f[3]);
      /* Adding the difference turned by a quarter circle needs no multiplication: the parts swap
         and one changes sign. */
      f[1].r = s0.r + s1.i;
      f[1].i = s0.i - s1.r;
      f[3].r = s0.r - s1.i;
      f[3].i = s0.i + s1.r;
    }
    return;
  }
  for (int i = 0; i < n; ++i) {
    Cpx* f = out + i * mm;
    for (int j = 0; j < m; ++j, ++f) {
      const Cpx s0 = Mul(f[m], tw[j * fstride]);
      const Cpx s1 = Mul(f[2 * m], tw[2 * j * fstride]);
      const Cpx s2 = Mul(f[3 * m], tw[3 * j * fstride]);
      const Cpx s5 = Sub(f[0], s1);
      f[0] = Add(f[0], s1);
      const Cpx s3 = Add(s0, s2);
      const Cpx s4 = Sub(s0, s2);
      /* Must precede the next line, which overwrites the f[0] that both outputs are made from. */
      f[2 * m] = Sub(f[0], s3);
      f[0] = Add(f[0], s3);
      f[m].r = s5.r + s4.i;
      f[m].i = s5.i - s4.r;
      f[3 * m].r = s5.r - s4.i;
      f[3 * m].i = s5.i + s4.r;
    }
  }
}

static void Radix3(Cpx* out, int fstride, const Cpx* tw, int m, int n, int mm) {
  /* A stage covers fstride * 3 * m = nfft values, so this twiddle is a third of the circle; its
     real part, -0.5, is the constant used below. */
  const float epi3 = tw[fstride * m].i;
  for (int i = 0; i < n; ++i) {
    Cpx* f = out + i * mm;
    for (int k = 0; k < m; ++k, ++f) {
      const Cpx s1 = Mul(f[m], tw[k * fstride]);
      const Cpx s2 = Mul(f[2 * m], tw[2 * k * fstride]);
      const Cpx s3 = Add(s1, s2);
      Cpx s0 = Sub(s1, s2);
      f[m].r = f[0].r - s3.r * 0.5f;
      f[m].i = f[0].i - s3.i * 0.5f;
      s0.r *= epi3;
      s0.i *= epi3;
      f[0] = Add(f[0], s3);
      /* f[m] still holds the midpoint of the two outputs here, so leg 2 must be written before
         f[m] gets its final value. */
      f[2 * m].r = f[m].r + s0.i;
      f[2 * m].i = f[m].i - s0.r;
      f[m].r = f[m].r - s0.i;
      f[m].i = f[m].i + s0.r;
    }
  }
}

static void Radix5(Cpx* out, int fstride, const Cpx* tw, int m, int n, int mm) {
  const Cpx ya = tw[fstride * m], yb = tw[fstride * 2 * m];
  for (int i = 0; i < n; ++i) {
    Cpx* f = out + i * mm;
    for (int u = 0; u < m; ++u, ++f) {
      /* Kept because f[0] is overwritten before the other four outputs are formed from it. */
      const Cpx s0 = f[0];
      const Cpx s1 = Mul(f[m], tw[u * fstride]);
      const Cpx s2 = Mul(f[2 * m], tw[2 * u * fstride]);
      const Cpx s3 = Mul(f[3 * m], tw[3 * u * fstride]);
      const Cpx s4 = Mul(f[4 * m], tw[4 * u * fstride]);
      /* Legs 1 and 4, and 2 and 3, have mirrored factors, so sums and differences serve in pairs:
         s5 and s6 give outputs 1 and 4, s11 and s12 give 2 and 3. */
      const Cpx s7 = Add(s1, s4), s10 = Sub(s1, s4), s8 = Add(s2, s3), s9 = Sub(s2, s3);
      f[0].r = f[0].r + (s7.r + s8.r);
      f[0].i = f[0].i + (s7.i + s8.i);
      Cpx s5, s6, s11, s12;
      s5.r = s0.r + (s7.r * ya.r + s8.r * yb.r);
      s5.i = s0.i + (s7.i * ya.r + s8.i * yb.r);
      s6.r = s10.i * ya.i + s9.i * yb.i;
      s6.i = -(s10.r * ya.i + s9.r * yb.i);
      f[m] = Sub(s5, s6);
      f[4 * m] = Add(s5, s6);
      s11.r = s0.r + (s7.r * yb.r + s8.r * ya.r);
      s11.i = s0.i + (s7.i * yb.r + s8.i * ya.r);
      s12.r = s9.i * ya.i - s10.i * yb.i;
      s12.i = s10.r * yb.i - s9.r * ya.i;
      f[2 * m] = Add(s11, s12);
      f[3 * m] = Sub(s11, s12);
    }
  }
}

int orvy_rnnoise_fft_native(wasm_rt_memory_t* mem, uint32_t st_at, uint32_t in_at, uint32_t out_at) {
  if (!Within(mem, st_at, 56)) return 0;
  const int32_t nfft = (int32_t)Word(mem, st_at), shift = (int32_t)Word(mem, st_at + 8);
  float scale;
  memcpy(&scale, mem->data + st_at + 4, sizeof scale);
  /* Eight pairs of radix and remaining length, 32 bytes from offset 12, ending where the address
     at 44 begins. */
  int16_t factors[2 * kMaxStages];
  memcpy(factors, mem->data + st_at + 12, sizeof factors);
  const uint32_t bitrev_at = Word(mem, st_at + 44), tw_at = Word(mem, st_at + 48);
  /* Only a whole FFT with its own twiddles, as the module makes them. */
  if (nfft < 1 || nfft > kMaxFft || shift > 0) return 0;
  if (!Within(mem, bitrev_at, 2 * (uint64_t)nfft) || !Within(mem, tw_at, 8 * (uint64_t)nfft) ||
      !Within(mem, in_at, 8 * (uint64_t)nfft) || !Within(mem, out_at, 8 * (uint64_t)nfft)) {
    return 0;
  }
  /* For nfft 60 with the pairs (5, 12), (3, 4), (4, 1), fstride becomes 1, 5, 15, 60. Eight
     radixes of at most 5 give 390625, so product cannot overflow. */
  int stages = 0, fstride[kMaxStages + 1], product = 1;
  fstride[0] = 1;
  do {
    if (stages == kMaxStages) return 0;
    const int p = factors[2 * stages], rest = factors[2 * stages + 1];
    if (p < 3 || p > 5) return 0;
    product *= p;
    fstride[stages + 1] = fstride[stages] * p;
    ++stages;
    if (rest == 1) break;
  } while (1);
  if (product != nfft) return 0;
  int16_t bitrev[kMaxFft];
  memcpy(bitrev, mem->data + bitrev_at, 2 * (size_t)nfft);
  for (int i = 0; i < nfft; ++i) {
    /* These values index out when it is filled, so one outside the range would write past the
       transform. */
    if (bitrev[i] < 0 || bitrev[i] >= nfft) return 0;
  }
  Cpx in[kMaxFft], out[kMaxFft];
  memcpy(in, mem->data + in_at, 8 * (size_t)nfft);
  const Cpx* tw = (const Cpx*)(const void*)(mem->data + tw_at);
  for (int i = 0; i < nfft; ++i) {
    out[bitrev[i]].r = scale * in[i].r;
    out[bitrev[i]].i = scale * in[i].i;
  }
  int m = factors[2 * stages - 1];
  /* Runs from the last pair to the first, with m growing. In the example of 60: radix 4 on 15
     groups, radix 3 with m = 4 on 5 groups, radix 5 with m = 12 on one. */
  for (int i = stages - 1; i >= 0; --i) {
    const int m2 = i != 0 ? factors[2 * i - 1] : 1;
    switch (factors[2 * i]) {
      case 4: Radix4(out, fstride[i], tw, m, fstride[i], m2); break;
      case 3: Radix3(out, fstride[i], tw, m, fstride[i], m2); break;
      default: Radix5(out, fstride[i], tw, m, fstride[i], m2); break;
    }
    m = m2;
  }
  memcpy(mem->data + out_at, out, 8 * (size_t)nfft);
  return 1;
}
