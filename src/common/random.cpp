/*
 * Loops over getrandom until a buffer is full, and prints such bytes as hexadecimal text.
 */
#include "common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/text.h"

namespace orvy {

Status RandomFill(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    // getrandom may deliver fewer bytes than asked, so the next call goes on behind those already
    // filled; an empty span never calls it.
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("random source: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  return Ok();
}

Result<std::string> RandomHex(size_t bytes) {
  std::vector<uint8_t> buf(bytes);
  ORVY_TRY(RandomFill(buf));
  return HexLower(std::string_view(reinterpret_cast<const char*>(buf.data()), bytes));
}

}  // namespace orvy
