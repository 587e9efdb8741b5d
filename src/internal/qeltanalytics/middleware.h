// The adapter for a program that serves HTTP: requests counted per minute by route
// template, method, status class and duration, and a handler that throws reported and
// answered. The program installs none; a host that embeds the client may.
#pragma once

#include <memory>

#include "internal/qeltanalytics/qeltanalytics.h"
#include "platform/http.h"

namespace orvy::qeltanalytics {

// Thrown by a handler to drop its answer on purpose: passed on untouched, neither
// reported nor counted.
struct AbortResponse {};

// The middleware around a handler; it hands the handler on unchanged when the client is off.
// The route of a request is the settings' `route` answer, else its path.
platform::Middleware Middleware(std::shared_ptr<Client> client);

}  // namespace orvy::qeltanalytics
