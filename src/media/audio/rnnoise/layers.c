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

static int Within(const wasm_rt_memory_t* mem, uint64_t at, uint64_t bytes) { return at + bytes <= mem->size; }

static uint32_t Word(const wasm_rt_memory_t* mem, uint32_t at) {
  uint32_t v;
  memcpy(&v, mem->data + at, sizeof v);
  return v;
}

/* The module's tansig_approx, operation for operation. */
static float Tansig(const float* table, float x) {
  if (!(x < 8)) return 1;
  if (!(x > -8)) return -1;
  if (x != x) return 0;
  const int negative = x < 0;
  if (negative) x = -x;
  const int i = (int)floorf(x * 25 + 0.5f); /* 0 to 200: x is below 8 here */
  x = (float)i * -0.04f + x;
  float y = table[i];
  const float dy = 1 - y * y;
  y = x * dy * (1 - y * x) + y;
  return negative ? -y : y;
}

/* The module's sigmoid_approx: its last step is in double. */
static float Sigmoid(const float* table, float x) { return (float)((double)Tansig(table, x * 0.5f) * 0.5 + 0.5); }

/* WebAssembly's max(x, 0). */
static float Relu(float x) {
  if (x != x) return NAN;
  if (x == 0) return 0;
  return x > 0 ? x : 0;
}

int orvy_rnnoise_gru_native(wasm_rt_memory_t* mem, uint32_t layer, uint32_t state_at, uint32_t input_at) {
  if (!Within(mem, layer, 24) || !Within(mem, kTansigTable, 4 * kTansigEntries)) return 0;
  const uint32_t bias_at = Word(mem, layer), in_w_at = Word(mem, layer + 4), rec_w_at = Word(mem, layer + 8);
  const int32_t m = (int32_t)Word(mem, layer + 12), n = (int32_t)Word(mem, layer + 16);
  const uint32_t activation = Word(mem, layer + 20);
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
    for (int c = 0; c < gates; ++c) sum[c] = (float)row[c] * s + sum[c];
  }
  float z[kMaxNeurons], r[kMaxNeurons];
  for (int i = 0; i < n; ++i) {
    z[i] = Sigmoid(table, sum[i] * kWeightScale);
    r[i] = Sigmoid(table, sum[n + i] * kWeightScale);
  }
  float* cand = sum + gates;
  for (int j = 0; j < n; ++j) {
    const int8_t* row = rec_w + (size_t)j * stride + gates;
    const float s = state[j], reset = r[j];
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
  if (!Within(mem, x_at, 4 * (uint64_t)len) || !Within(mem, y_at, 4 * ys) ||
      !Within(mem, out_at, 4 * (uint64_t)max_pitch)) {
    return 0;
  }
  float x[kMaxCorrelated], y[kMaxCorrelated + kMaxLags], sum[kMaxLags];
  memcpy(x, mem->data + x_at, 4 * (size_t)len);
  memcpy(y, mem->data + y_at, 4 * (size_t)ys);
  for (int i = 0; i < max_pitch; ++i) sum[i] = 0;
  for (int j = 0; j < len; ++j) {
    const float xj = x[j];
    const float* yj = y + j;
    for (int i = 0; i < max_pitch; ++i) sum[i] = xj * yj[i] + sum[i];
  }
  memcpy(mem->data + out_at, sum, 4 * (size_t)max_pitch);
  return 1;
}
