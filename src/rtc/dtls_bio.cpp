/*
 * Implements the OpenSSL BIO callbacks over a DatagramBioState, turning writes into calls of
 * `send` and serving reads from the single span in `incoming`.
 */
#include "rtc/dtls_bio.h"

#include <openssl/bio.h>

#include <algorithm>
#include <cstring>

namespace orvy::rtc {

namespace {

DatagramBioState* StateOf(BIO* bio) { return static_cast<DatagramBioState*>(BIO_get_data(bio)); }

// The whole length is reported as written even if `send` is unset, since `send` returns nothing; a
// lost datagram is left to DTLS retransmission.
int Write(BIO* bio, const char* data, int len) {
  if (len <= 0) return 0;
  DatagramBioState* state = StateOf(bio);
  if (state && state->send) state->send({reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)});
  return len;
}

int Read(BIO* bio, char* out, int len) {
  BIO_clear_retry_flags(bio);
  DatagramBioState* state = StateOf(bio);
  if (state == nullptr || state->incoming.empty()) {
    // The retry flag makes OpenSSL report "want read"; -1 without it would count as a fatal I/O
    // error.
    BIO_set_retry_read(bio);
    return -1;
  }
  // A datagram larger than the reader's buffer is cut, as a datagram socket would.
  size_t n = std::min(state->incoming.size(), static_cast<size_t>(std::max(len, 0)));
  std::memcpy(out, state->incoming.data(), n);
  // Clearing the span drops any tail that did not fit and makes the next read ask to retry.
  state->incoming = {};
  return static_cast<int>(n);
}

long Ctrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      // OpenSSL flushes the BIO after a handshake flight and takes a result of 0 or less as
      // failure, though nothing is buffered here.
      return 1;
    case BIO_CTRL_PENDING: {
      DatagramBioState* state = StateOf(bio);
      return state ? static_cast<long>(state->incoming.size()) : 0;
    }
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 0;
    default:
      return 0;
  }
}

int Create(BIO* bio) {
  // BIO_read and BIO_write refuse a BIO whose init flag is not set.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* Method() {
  // The static initialiser runs once, even with several threads, so all BIOs share one method
  // table and one type index.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvy datagram");
    BIO_meth_set_write(m, Write);
    BIO_meth_set_read(m, Read);
    BIO_meth_set_ctrl(m, Ctrl);
    BIO_meth_set_create(m, Create);
    return m;
  }();
  return method;
}

}  // namespace

BIO* NewDatagramBio(DatagramBioState* state) {
  BIO* bio = BIO_new(Method());
  if (bio) BIO_set_data(bio, state);
  return bio;
}

}  // namespace orvy::rtc
