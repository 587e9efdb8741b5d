#pragma once

namespace orvy::qeltanalytics::bench {

// Prints "events/s", "sealed log lines/s", "openssl ecdh ops/s" and the mutex's hold times.
void RunEvents(bool quick);

}  // namespace orvy::qeltanalytics::bench
