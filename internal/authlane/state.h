// Which credential the cloud client is currently using: the device key's
// short-lived token, or the configured deployment token.
#pragma once

#include <cstdint>
#include <string_view>

namespace tovra::authlane {

class State {
 public:
  constexpr State() = default;
  constexpr explicit State(std::uint8_t value) : value_(value) {}

  constexpr std::uint8_t value() const { return value_; }
  // "device_key" for 1; "config_token" for every other value.
  std::string_view String() const;

  friend constexpr bool operator==(State, State) = default;

 private:
  std::uint8_t value_ = 0;
};

inline constexpr State kConfigToken{0};
inline constexpr State kDeviceKey{1};

}  // namespace tovra::authlane
