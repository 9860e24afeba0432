#include "internal/codexhooks/managed_source.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <toml++/toml.h>

#include "internal/codexhooks/command_line.h"
#include "internal/textfmt/ascii.h"

namespace tovra::codexhooks {

Result<ManagedStat> OSManagedStat(const std::string&) {
  return Fail("codex managed layer: no ownership check on windows");
}

Result<ManagedStat> PosixManagedStat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + path));
  ManagedStat s;
  s.uid = st.st_uid;
  s.mode = st.st_mode & 07777;
  s.regular = S_ISREG(st.st_mode);
  s.mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  s.size = st.st_size;
  return s;
}

Result<std::string> ReadManagedFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail(Error::FromErrno(errno, "open " + path));
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::optional<std::vector<ManagedEntry>> ManagedSource::Parsed(const ManagedStat& st) {
  std::lock_guard lk(mu_);
  if (have_ && mtime_ == st.mtime && size_ == st.size) {
    if (bad_) return std::nullopt;
    return entries_;
  }
  have_ = true;
  mtime_ = st.mtime;
  size_ = st.size;
  bad_ = true;
  entries_.clear();
  Result<std::string> text = read(path);
  if (!text) return std::nullopt;
  toml::table doc;
  try {
    doc = toml::parse(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::vector<ManagedEntry> out;
  if (const toml::table* hooks = doc["hooks"].as_table()) {
    if (const toml::array* groups = (*hooks)["PreToolUse"].as_array()) {
      for (const toml::node& g : *groups) {
        const toml::table* group = g.as_table();
        if (group == nullptr) return std::nullopt;
        const toml::array* list = (*group)["hooks"].as_array();
        if (list == nullptr) continue;
        for (const toml::node& h : *list) {
          const toml::table* hook = h.as_table();
          if (hook == nullptr) return std::nullopt;
          ManagedEntry e;
          if (auto c = (*hook)["command"].value<std::string>()) e.command = *c;
          if (auto t = (*hook)["timeout"].value<double>()) e.timeout = *t;
          out.push_back(std::move(e));
        }
      }
    }
  }
  entries_ = out;
  bad_ = false;
  return out;
}

std::string ManagedSource::Refusal(std::int64_t hold_budget_ms) {
  constexpr std::string_view kNotManaged = "codex_entry_not_managed";
  constexpr std::string_view kShort = "codex_timeout_short";
  if (path.empty() || !stat || !read) return std::string(kNotManaged);
  Result<ManagedStat> st = stat(path);
  if (!st || !st->regular || st->uid != 0 || (st->mode & 022) != 0) return std::string(kNotManaged);
  std::optional<std::vector<ManagedEntry>> entries = Parsed(*st);
  if (!entries) return std::string(kNotManaged);
  const std::int64_t budget = (hold_budget_ms + 999) / 1000;
  if (budget <= 0) return std::string(kShort);
  bool good = false;
  for (const ManagedEntry& e : *entries) {
    if (textfmt::LowerASCII(e.command).find("tovra-hook") == std::string::npos) continue;
    if (!e.timeout || *e.timeout < static_cast<double>(budget + 15)) return std::string(kShort);
    std::optional<std::int64_t> hold = CommandHoldBudget(e.command);
    if (IsTovraHookProgram(e.command) && hold && *hold >= budget && *e.timeout >= static_cast<double>(*hold + 15)) {
      good = true;
    }
  }
  return good ? std::string() : std::string(kNotManaged);
}

}  // namespace tovra::codexhooks
