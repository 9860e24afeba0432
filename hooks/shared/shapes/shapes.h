// Decision shapes: the daemon's answer turned into abstain, ask or deny, and
// that decision printed the way one agent understands it (standard output,
// standard error, exit code). Shapes are stateless and registered by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hooks/shared/manifest/envelope_names.h"
#include "hooks/shared/verdict/verdict.h"

namespace tovra::shapes {

enum class Kind : std::uint8_t { kAbstain = 0, kAsk = 1, kDeny = 2 };

// "ask", "deny", and "abstain" for every other value.
std::string_view KindString(Kind k);

struct Decision {
  Kind kind = Kind::kAbstain;
  std::string reason;

  // The reason, or the default reason when it is empty.
  std::string Reason() const;
};

// The empty outcome is the abstain outcome.
struct Outcome {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int exit_code = 0;

  bool operator==(const Outcome&) const = default;
};

using ID = std::string_view;

class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual bool CanAsk() const = 0;
  virtual Outcome Emit(const Decision& d) const = 0;
  virtual ID Id() const = 0;
};

// One of the nine registered shapes, or nullptr.
const Emitter* For(ID id);

// Abstain unless the event is pre-phase and carries a decision; then deny
// or ask as the verdict says, with the sanitised reason.
Decision DecisionFor(manifest::Phase phase, bool carries_decision, const verdict::Verdict& v);

// An ask to a shape that cannot ask becomes an abstain, never a deny.
Outcome Apply(const Emitter& e, Kind kind, std::string_view reason);

// One line (tabs as spaces, controls and invalid bytes as U+FFFD), no text
// posing as our own prefix in any spelling, hidden characters as U+FFFD, at
// most 300 bytes plus "…(truncated)".
std::string SanitizeReason(std::string_view text);

}  // namespace tovra::shapes
