#include "internal/daemon/scope_roots.h"

#include <cstdlib>
#include <filesystem>

#include "internal/log/log.h"
#include "internal/textfmt/quote.h"

namespace tovra::daemon {
namespace {

Result<std::string> Ask(const PathSource& src) {
  if (!src) return Fail(Error("no source"));
  return src();
}

}  // namespace

bool UsableHome(std::string_view home) {
  return !home.empty() && home != kNoUserHome && home != "/var/root" && !home.starts_with("/var/root/");
}

ScopeRoots ResolveScopeCatalogRoots(const ScopeRootSources& src) {
  ScopeRoots r;
  if (auto t = Ask(src.temp_dir)) r.temp_dir = *t;
  auto console = Ask(src.console_home);
  if (console && UsableHome(*console)) {
    r.home = *console;
  } else {
    auto process = Ask(src.process_home);
    if (process && UsableHome(*process)) {
      r.home = *process;
    } else {
      log::Warn(
          "scope catalog: no usable home (console={} err={}, process={} err={}); home-keyed sensitivity floors "
          "(~/.ssh, ~/Library/LaunchAgents, shell rc) cannot match until a user logs in",
          textfmt::QuoteText(console ? *console : ""), console ? "<nil>" : console.error().Text(),
          textfmt::QuoteText(process ? *process : ""), process ? "<nil>" : process.error().Text());
      r.home = std::string(kNoUserHome);
    }
  }
  if (UsableHome(r.home)) {
    r.working_root = r.home;
  } else if (auto wd = Ask(src.working_dir)) {
    r.working_root = *wd;
  }
  return r;
}

ScopeRootSources DefaultScopeRootSources() {
  ScopeRootSources s;
  // Attach point of the control plane's console-user home source.
  s.console_home = []() -> Result<std::string> { return Fail(Error("no console-user home source in this build")); };
  s.process_home = []() -> Result<std::string> {
    const char* h = std::getenv("HOME");
    if (h == nullptr || *h == '\0') return Fail(Error("$HOME is not defined"));
    return std::string(h);
  };
  s.working_dir = []() -> Result<std::string> {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    if (ec) return Fail(Error::FromCode(ec, "getwd"));
    return p.string();
  };
  s.temp_dir = []() -> Result<std::string> {
    const char* t = std::getenv("TMPDIR");
    return std::string(t != nullptr && *t != '\0' ? t : "/tmp");
  };
  return s;
}

}  // namespace tovra::daemon
