// A datagram BIO of our own, so OpenSSL's DTLS runs over the ICE transport (or any
// datagram link): each write OpenSSL makes is one datagram handed to `send`; a read
// returns the one datagram being processed, whole, then asks to retry.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <span>

namespace orvy::rtc {

struct DatagramBioState {
  std::function<void(std::span<const uint8_t>)> send;
  std::span<const uint8_t> incoming;  // consumed by the next read
};

// The BIO keeps a pointer to `state`, which must outlive it; SSL_free frees the BIO.
BIO* NewDatagramBio(DatagramBioState* state);

}  // namespace orvy::rtc
