// A synchronous in-memory pipe: a Write returns only once readers took all of its
// bytes (or the read side closed), so nothing is buffered and a writer's progress is
// exactly what the reader consumed. Writers are served one at a time.
//
// Locks: write_mu_ (one writer at a time) comes before mu_, which guards the rest.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.h"

namespace orvy::core {

class Pipe {
 public:
  // Fails with the read side's error once it is closed.
  Status Write(std::string_view bytes);
  // Blocks until bytes come; 0 once the write side closed without an error, the
  // write side's error when it closed with one.
  Result<size_t> Read(std::span<char> buf);

  // Ends the body for readers; err, when given, is what they get instead of the end.
  void CloseWrite(std::optional<Error> err = std::nullopt);
  // Writers fail with err from now on. The first close of each side wins.
  void CloseRead(Error err);

 private:
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view pending_;  // what is left of the current Write
  bool write_closed_ = false;
  std::optional<Error> write_err_;
  std::optional<Error> read_err_;  // set once the read side is closed
};

}  // namespace orvy::core
