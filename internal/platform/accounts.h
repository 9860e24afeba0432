// Accounts of this machine, from the user database.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::platform {

struct Account {
  std::uint32_t uid = 0, gid = 0;
  std::string name, home, shell;
  // Supplementary groups, the primary one included.
  std::vector<gid_t> groups;
};

std::optional<Account> AccountByUID(std::uint32_t uid);
std::optional<Account> AccountByName(std::string_view name);
// The account's name, or empty when the uid has none.
std::string AccountName(std::uint32_t uid);

}  // namespace tovra::platform
