// The process-wide settings of one hook run, set once in main before any path
// runs and only read afterwards, with the services every path uses.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "cmd/tovra-hook/analysis.h"
#include "cmd/tovra-hook/diag.h"
#include "cmd/tovra-hook/hook_io.h"
#include "cmd/tovra-hook/unreachable.h"
#include "internal/hookpipe/hookpipe.h"
#include "pkg/hookwire/verdict.h"

namespace tovra::hook {

// What a run has learnt so far that an internal failure must not lose.
struct RunState {
  // The verdict the daemon (or the unreachable policy) gave, once known.
  std::optional<hookwire::Verdict> received;
  // The connection made as soon as the payload was read (DialEarly; none
  // when that attempt failed), and the address it went to, until the first
  // frame to that address takes them.
  std::unique_ptr<hookpipe::Conn> early;
  std::string early_socket;
};

struct HookProcess {
  // Taken as the very first step; the hold budget and the self-deadline
  // count from it.
  std::chrono::system_clock::time_point start_wall{};
  std::chrono::steady_clock::time_point start{};
  // "host" or "container"; the pid_scope of every frame.
  std::string pid_scope = "host";
  UnreachablePolicy policy;
  // Replaces every frame's session_id when not empty.
  std::string container_session;

  Io* io = nullptr;
  DiagBuffer* diag = nullptr;
  const Analysis* analysis = &DefaultAnalysis();
  RunState* state = nullptr;
};

}  // namespace tovra::hook
