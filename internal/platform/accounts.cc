#include "internal/platform/accounts.h"

#include <grp.h>
#include <pwd.h>

#include <string>

namespace tovra::platform {

namespace {

std::optional<Account> FromPasswd(const passwd* pw) {
  if (pw == nullptr || pw->pw_name == nullptr) return std::nullopt;
  Account a;
  a.uid = pw->pw_uid;
  a.gid = pw->pw_gid;
  a.name = pw->pw_name;
  a.home = pw->pw_dir != nullptr ? pw->pw_dir : "";
  a.shell = pw->pw_shell != nullptr ? pw->pw_shell : "";
  int n = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<std::size_t>(n));
    if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) n = 0;
  }
  groups.resize(static_cast<std::size_t>(n));
  if (groups.empty()) groups.push_back(pw->pw_gid);
  a.groups = std::move(groups);
  return a;
}

}  // namespace

std::optional<Account> AccountByUID(std::uint32_t uid) {
  passwd pw{};
  passwd* out = nullptr;
  std::string buf(16384, '\0');
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0) return std::nullopt;
  return FromPasswd(out);
}

std::optional<Account> AccountByName(std::string_view name) {
  passwd pw{};
  passwd* out = nullptr;
  std::string buf(16384, '\0');
  const std::string n(name);
  if (::getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &out) != 0) return std::nullopt;
  return FromPasswd(out);
}

std::string AccountName(std::uint32_t uid) {
  auto a = AccountByUID(uid);
  return a ? a->name : "";
}

}  // namespace tovra::platform
