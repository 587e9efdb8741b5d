// Small MP4 files built box by box, for the byte-level cases and the fuzz corpus.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvy::videoconv::testing {

inline std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string Be64(uint64_t v) { return Be32(static_cast<uint32_t>(v >> 32)) + Be32(static_cast<uint32_t>(v)); }

inline std::string BoxOf(std::string_view type, std::string_view payload) {
  return Be32(static_cast<uint32_t>(8 + payload.size())) + std::string(type) + std::string(payload);
}

// A version-0 movie header: time scale and duration, the rest zero.
inline std::string Mvhd(uint32_t scale, uint32_t duration) {
  return BoxOf("mvhd", std::string(12, '\0') + Be32(scale) + Be32(duration) + std::string(80, '\0'));
}

inline std::string Tkhd(bool enabled) {
  return BoxOf("tkhd", std::string(3, '\0') + std::string(1, enabled ? '\x07' : '\x06') + std::string(80, '\0'));
}

inline std::string Hdlr(std::string_view handler) {
  return BoxOf("hdlr", std::string(8, '\0') + std::string(handler) + std::string(12, '\0'));
}

// One sample entry: for avc1/avc3 the 78 bytes of visual fields and, with a profile above
// 0, an avcC box carrying it.
inline std::string Entry(std::string_view format, int profile = 0) {
  std::string payload;
  if (format == "avc1" || format == "avc3") {
    payload = std::string(78, '\0');
    if (profile > 0) payload += BoxOf("avcC", std::string{'\x01', static_cast<char>(profile), '\0', '\x1e'});
  } else {
    payload = std::string(28, '\0');
  }
  return BoxOf(format, payload);
}

inline std::string Trak(std::string_view handler, std::string_view format, int profile = 0, bool enabled = true) {
  std::string stsd = BoxOf("stsd", std::string(4, '\0') + Be32(1) + Entry(format, profile));
  return BoxOf("trak", Tkhd(enabled) + BoxOf("mdia", Hdlr(handler) + BoxOf("minf", BoxOf("stbl", stsd))));
}

inline std::string Ftyp() { return BoxOf("ftyp", std::string("isom") + Be32(512) + "isomavc1"); }

// ftyp, moov (mvhd and the tracks), then an mdat.
inline std::string MovieFile(const std::string& tracks, uint32_t scale = 600, uint32_t duration = 6000) {
  return Ftyp() + BoxOf("moov", Mvhd(scale, duration) + tracks) + BoxOf("mdat", std::string(16, '\xAA'));
}

}  // namespace orvy::videoconv::testing
