// The guard in front of an agent's transcript: a transcript path is opened
// only when it is an absolute, clean path strictly below the user's home.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::transcript {

inline constexpr Sentinel kErrMalformed{"malformed transcript path"};
inline constexpr Sentinel kErrNotUnderRoot{"transcript path is not under its root"};

class Root {
 public:
  Root() = default;
  const std::string& Dir() const { return dir_; }
  std::uint32_t UID() const { return uid_; }
  bool IsZero() const { return dir_.empty(); }

  struct Resolved {
    std::string root;
    std::uint32_t uid = 0;
    std::vector<std::string> components;
  };
  Result<Resolved> Resolve(std::string_view candidate) const;

 private:
  friend Result<Root> NewRoot(std::string_view dir, std::uint32_t uid);
  std::string dir_;
  std::uint32_t uid_ = 0;
};

Result<Root> NewRoot(std::string_view dir, std::uint32_t uid);

// Components of a cleaned path below its volume ("/" alone counts 0).
int DepthOfRoot(std::string_view cleaned);

}  // namespace tovra::transcript
