// The service's side of a seal for the tests: a recipient key pair, and an opener written
// here from RFC 9180's steps (the Python opener beside this file is the independent one).
#pragma once

#include <optional>
#include <string>

#include "internal/qeltanalytics/json.h"
#include "internal/qeltanalytics/key.h"
#include "internal/qeltanalytics/p256.h"

namespace orvy::qeltanalytics::testing {

struct Recipient {
  Pkey key;
  AppKey app;  // pub and skid

  Recipient();

  struct Opened {
    uint8_t encoding = 0;
    std::string payload;  // as sealed (deflated for encoding 2)
  };
  std::optional<Opened> Open(const std::string& text, const std::string& aad) const;
  // The sealed value of a field, inflated when deflated; none when it does not open.
  std::optional<Json> OpenValue(const std::string& text, const std::string& field, const std::string& kind,
                                const std::string& identity) const;
};

// Raw DEFLATE undone.
std::string Inflate(const std::string& raw);

}  // namespace orvy::qeltanalytics::testing
