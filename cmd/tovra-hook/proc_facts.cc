#include "cmd/tovra-hook/proc_facts.h"

#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "internal/safeopen/safeopen.h"

namespace tovra::hook {

std::int64_t ParentPid() { return static_cast<std::int64_t>(::getppid()); }
std::int64_t SelfPid() { return static_cast<std::int64_t>(::getpid()); }

namespace {

// Larger account files are not read: the account is then named by number.
constexpr std::int64_t kAccountFileCap = 16 << 20;

struct Entry {
  std::string_view name;
  uid_t uid = 0;
  std::string_view home;
};

std::optional<uid_t> ParseUid(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > static_cast<unsigned long long>(UINT_MAX)) {
    return std::nullopt;
  }
  return static_cast<uid_t>(v);
}

// name:password:uid:gid:gecos:home:shell. Lines of another form, and the
// "+"/"-" lines that hand over to a directory service, are no entries.
std::optional<Entry> ParseEntry(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.front() == '+' || line.front() == '-' || line.front() == '#') return std::nullopt;
  std::string_view fields[7];
  std::size_t n = 0;
  while (n < 7) {
    const std::size_t colon = line.find(':');
    fields[n++] = line.substr(0, colon);
    if (colon == std::string_view::npos) break;
    line.remove_prefix(colon + 1);
  }
  if (n < 3 || fields[0].empty()) return std::nullopt;
  auto uid = ParseUid(fields[2]);
  if (!uid) return std::nullopt;
  return Entry{fields[0], *uid, n >= 6 ? fields[5] : std::string_view()};
}

std::vector<Entry> Entries(std::string_view text) {
  std::vector<Entry> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (auto e = ParseEntry(text.substr(0, nl))) out.push_back(*e);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string_view EnvView(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

}  // namespace

AccountFacts NameAccount(std::string_view account_file, uid_t uid, std::string_view user, std::string_view logname) {
  const std::vector<Entry> entries = Entries(account_file);
  for (std::string_view claimed : {user, logname}) {
    if (claimed.empty()) continue;
    for (const Entry& e : entries) {
      if (e.name == claimed && e.uid == uid) return AccountFacts{std::string(e.name), std::string(e.home)};
    }
  }
  for (const Entry& e : entries) {
    if (e.uid == uid) return AccountFacts{std::string(e.name), std::string(e.home)};
  }
  return AccountFacts{std::to_string(uid), {}};
}

AccountFacts AccountOf(std::string_view account_file, uid_t uid) {
  auto text = safeopen::ReadFile(account_file, kAccountFileCap);
  return NameAccount(text ? std::string_view(*text) : std::string_view(), uid, EnvView("USER"), EnvView("LOGNAME"));
}

const AccountFacts& CurrentAccount() {
  // Read once per process: the frame, the home and the spool's file name
  // all use it.
  static const AccountFacts account = AccountOf(kAccountFile, ::geteuid());
  return account;
}

std::string CurrentUser() { return CurrentAccount().name; }

std::string WorkingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

}  // namespace tovra::hook
