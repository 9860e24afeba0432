// The tenant's policy-pack enforcement flag as the control plane states it in
// heartbeat answers. A pack in enforce mode binds only while the flag is on.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovra::packflag {

// One byte on the wire and in memory. Values other than 0, 1 and 2 can be
// held (they come from outside) and read as "invalid": neither a statement
// nor enabled.
class State {
 public:
  constexpr State() = default;
  constexpr explicit State(std::uint8_t value) : value_(value) {}

  constexpr std::uint8_t value() const { return value_; }
  // "unstated", "off", "on", or "invalid" for any other value.
  std::string_view String() const;
  // True for off and on: the control plane said something.
  constexpr bool IsStatement() const { return value_ == 1 || value_ == 2; }
  // True for on only.
  constexpr bool Enabled() const { return value_ == 2; }

  friend constexpr bool operator==(State, State) = default;

 private:
  std::uint8_t value_ = 0;
};

inline constexpr State kUnstated{0};
inline constexpr State kOff{1};
inline constexpr State kOn{2};

// The flag of a heartbeat answer's optional "pack_enforcement_enabled":
// absent is unstated, false is off, true is on.
State FromWire(std::optional<bool> value);

}  // namespace tovra::packflag
