// A GET to the local API on 127.0.0.1 for the command line and the daemon's
// own diagnostics: one connection, one request, one deadline over the whole
// exchange, the answer's body read up to a cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::dashboard {

struct LoopbackAnswer {
  int status = 0;
  std::string body;
  bool over_cap = false;  // the body was longer than the cap and is not kept
};

// authorization: the "Authorization" header's value, none when empty.
// Errors name the URL: "GET http://127.0.0.1:8080/health: <cause>".
Result<LoopbackAnswer> LoopbackGet(int port, std::string_view path, std::string_view authorization,
                                   std::chrono::milliseconds timeout, std::size_t body_cap);

}  // namespace tovra::dashboard
