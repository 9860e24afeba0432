// What the hook program prints when an approval hold ends, and the Claude
// Code and Codex deny shapes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/tovra-hook/hook_io.h"
#include "pkg/hookwire/approval.h"
#include "pkg/hookwire/verdict.h"

namespace tovra::hook {

// One answer to the agent.
struct HoldEmit {
  std::string out;  // standard output bytes, empty for none
  std::string err;  // standard error text, empty for none
  int code = 0;

  bool operator==(const HoldEmit&) const = default;
};

// The result of one approval wait.
struct HoldWait {
  hookwire::ApprovalResult res;
  bool valid = false;
  std::string failure;
};
HoldWait HoldFailed(std::string failure);

// The block notice on standard error, exit code 2.
HoldEmit OriginalDeny(const hookwire::Verdict& v);
// CodexDeny for exactly "codex", else OriginalDeny.
HoldEmit PlatformDeny(std::string_view platform, const hookwire::Verdict& v);
// {"hookSpecificOutput":{...deny...}} and a line feed on standard output,
// exit 0; OriginalDeny when it cannot be encoded or does not read back as a
// deny with a reason.
HoldEmit CodexDeny(const hookwire::Verdict& v);

// The answer after a wait. Exit code 2 tells the hold to print the platform
// deny instead.
HoldEmit HoldResponse(const hookwire::Hold& hold, std::int64_t wait_ms, const hookwire::Verdict& v,
                      const HoldWait& wait);
// One sentence for a denied, expired or cancelled result; empty otherwise.
std::string HoldOutcomeSentence(std::int64_t wait_ms, const hookwire::ApprovalResult& res);

// Writes the answer: standard output first (the fallback's text and code
// take over when that write fails), then standard error. Returns the code.
int WriteHoldEmit(Io& io, const HoldEmit& answer, const HoldEmit& fallback);

}  // namespace tovra::hook
