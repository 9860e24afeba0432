#include "internal/daemon/daemon_profile.h"

#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/ranges.h>

#include "internal/daemon/daemon_flags.h"
#include "internal/log/log.h"
#include "internal/textfmt/quote.h"

namespace tovra::daemon {
namespace {

// The value of a flag that takes one, in either spelling.
Result<std::optional<std::string>> SingleValue(const std::vector<std::string>& args, std::string_view flag) {
  std::optional<std::string> value;
  const std::string eq = std::string(flag) + "=";
  for (size_t i = 0; i < args.size(); ++i) {
    std::optional<std::string> v;
    if (args[i] == flag) {
      if (i + 1 >= args.size()) {
        return Fail(Errorf("{} needs a value", flag).WithDetail(std::make_shared<DaemonFlagUsage>()));
      }
      v = args[++i];
    } else if (args[i].starts_with(eq)) {
      v = args[i].substr(eq.size());
    } else {
      continue;
    }
    if (value) return Fail(Errorf("{} given more than once", flag));
    value = std::move(v);
  }
  return value;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view part = s.substr(0, comma);
    std::string item(TrimBlanks(part));
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

Result<DaemonProfile> ResolveDaemonProfile(const std::vector<std::string>& args) {
  auto v = SingleValue(args, "--profile");
  if (!v) return Fail(v.error());
  DaemonProfile p;
  if (v->has_value()) {
    const std::string& name = **v;
    if (name.empty()) return Fail(Error(R"(--profile has an empty value (want "laptop" or "container"))"));
    if (name != kProfileLaptop && name != kProfileContainer) {
      // Command-line misuse: the daemon exits 2.
      return Fail(Errorf(R"(unknown daemon profile {} (want "laptop" or "container"))", textfmt::QuoteText(name))
                      .WithDetail(std::make_shared<DaemonFlagUsage>()));
    }
    p.profile = name;
  }
  if (p.profile == kProfileContainer) {
    if (const char* cidrs = std::getenv("TOVRA_ALLOW_PRIVATE_CIDRS")) p.allow_private = SplitList(cidrs);
  }
  LogDaemonProfile(p);
  return p;
}

void LogDaemonProfile(const DaemonProfile& p) {
  if (p.profile == kProfileContainer) {
    log::Info(
        "daemon profile: container (policy on every CONNECT, ports 443/80, no auto-passthrough, private "
        "destinations refused, pprof and NE relay off)");
    if (!p.allow_private.empty()) {
      log::Info("daemon profile: container private-destination exemptions from TOVRA_ALLOW_PRIVATE_CIDRS: [{}]",
                fmt::join(p.allow_private, " "));
    }
    return;
  }
  const char* cidrs = std::getenv("TOVRA_ALLOW_PRIVATE_CIDRS");
  if (cidrs != nullptr && *cidrs != '\0') {
    log::Warn("TOVRA_ALLOW_PRIVATE_CIDRS is set but ignored: it applies only to --profile container");
  }
}

Result<std::string> ParseRunModeArg(const std::vector<std::string>& args) {
  auto v = SingleValue(args, "--run-mode");
  if (!v) return Fail(v.error());
  if (!v->has_value()) return std::string();
  if ((*v)->empty()) return Fail(Error("--run-mode has an empty value"));
  return **v;
}

Status ValidateRunModeArgs(std::string_view run_mode_path, std::string_view profile) {
  if (!run_mode_path.empty() && profile != kProfileContainer) {
    return Fail(Errorf("--run-mode requires --profile container (got profile {})", textfmt::QuoteText(profile)));
  }
  return {};
}

}  // namespace tovra::daemon
