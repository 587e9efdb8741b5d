#include "common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/text.h"

namespace orvy {

Result<std::string> RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(buf.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("random source: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  return HexLower(std::string_view(reinterpret_cast<const char*>(buf.data()), bytes));
}

}  // namespace orvy
