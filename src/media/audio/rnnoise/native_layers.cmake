# Sends three of the translated module's functions through rnnoise/host.c, which computes
# them natively (the recurrent layer, the pitch cross-correlation and the FFT), and keeps
# each translated one beside it as orvy_rnnoise_<name>_translated. Run on the translation
# in place; stops the build when the translation does not hold each declaration and
# definition once (another wasm2c writes them otherwise).
#   cmake -DFILE=rnnoise.c -P native_layers.cmake
file(READ "${FILE}" text)
foreach(pair "compute_gru:gru:u32, u32, u32:u32 w2c_p0, u32 w2c_p1, u32 w2c_p2"
             "celt_pitch_xcorr:xcorr:u32, u32, u32, u32, u32:u32 w2c_p0, u32 w2c_p1, u32 w2c_p2, u32 w2c_p3, u32 w2c_p4"
             "opus_fft_c:fft:u32, u32, u32:u32 w2c_p0, u32 w2c_p1, u32 w2c_p2")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 ours)
  list(GET pair 2 types)
  list(GET pair 3 params)
  set(decl "static void w2c_${name}(Z_rnnoise_instance_t*, ${types});")
  set(def "static void w2c_${name}(Z_rnnoise_instance_t* instance, ${params}) {")
  foreach(line IN ITEMS "${decl}" "${def}")
    string(FIND "${text}" "${line}" first)
    string(FIND "${text}" "${line}" last REVERSE)
    if(first EQUAL -1 OR NOT first EQUAL last)
      message(FATAL_ERROR "${FILE}: not once: ${line}")
    endif()
  endforeach()
  string(REPLACE "${def}" "void orvy_rnnoise_${ours}_translated(Z_rnnoise_instance_t* instance, ${params}) {"
    text "${text}")
  string(REPLACE "${decl}" "void orvy_rnnoise_${ours}_translated(Z_rnnoise_instance_t*, ${types});
void orvy_rnnoise_${ours}(Z_rnnoise_instance_t*, ${types});
#define w2c_${name} orvy_rnnoise_${ours}" text "${text}")
endforeach()
file(WRITE "${FILE}" "${text}")
