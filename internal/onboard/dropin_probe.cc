#include "internal/textfmt/quote.h"
#include "internal/onboard/dropin_probe.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "internal/onboard/claude_paths.h"
#include "internal/onboard/claude_writer.h"
#include "internal/onboard/dropin.h"
#include "internal/onboard/recognize.h"
#include "internal/onboard/result.h"
#include "internal/paths/filepath.h"

namespace tovra::onboard {
namespace {

constexpr auto kAdminSourceTTL = std::chrono::seconds(120);

struct AdminSourceCache {
  std::mutex mu;
  bool valid = false;
  std::string dir;
  std::string value;
  std::chrono::steady_clock::time_point at;
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::function<std::string(std::string_view)> lookup;
};

AdminSourceCache& Cache() {
  static AdminSourceCache c;
  return c;
}

// A decoded JSON value as the probe's messages write it.
std::string ValueText(const JNode& v) {
  if (v.IsNull()) return "<nil>";
  if (const bool* b = std::get_if<bool>(&v.v)) return *b ? "true" : "false";
  if (const JNumber* n = std::get_if<JNumber>(&v.v)) return n->literal;
  if (const std::string* s = v.Str()) return *s;
  auto text = EncodeSettings(v);
  if (!text) return "";
  std::string out = *text;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string PlantedLink(std::string_view path) {
  return fmt::format(
      "{} is a SYMLINK; the writer never creates one, so it was planted — remove it and re-run `sudo tovra setup`",
      path);
}

std::string PlantedDirLink(std::string_view dir) {
  return fmt::format(
      "directory {} is a SYMLINK; the writer never creates one, so it was planted — remove it and re-run `sudo "
      "tovra setup`",
      dir);
}

std::string ExpectedMatcher(std::string_view event, bool* registered) {
  for (const auto& [name, matcher] : ClaudeHookRegistrations()) {
    if (name == event) {
      *registered = true;
      return std::string(matcher);
    }
  }
  *registered = false;
  return {};
}

std::optional<double> NumberOf(const JNode& v) {
  const JNumber* n = std::get_if<JNumber>(&v.v);
  if (n == nullptr) return std::nullopt;
  try {
    return std::stod(n->literal);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> Encoded(const JNode& v) {
  auto text = EncodeSettings(v);
  if (!text) return std::nullopt;
  return *text;
}

}  // namespace

void SetAdminSourceCacheForTest(std::function<std::chrono::steady_clock::time_point()> clock,
                                std::function<std::string(std::string_view)> lookup) {
  AdminSourceCache& c = Cache();
  std::lock_guard lock(c.mu);
  c.clock = std::move(clock);
  c.lookup = std::move(lookup);
  c.valid = false;
}

std::string CachedAdminTelemetrySource(std::string_view dir) {
  AdminSourceCache& c = Cache();
  std::lock_guard lock(c.mu);
  const auto now = c.clock ? c.clock() : std::chrono::steady_clock::now();
  if (c.valid && c.dir == dir && now - c.at < kAdminSourceTTL) return c.value;
  // The lookup runs under the lock so concurrent probes wait for one scan.
  c.value = c.lookup ? c.lookup(dir) : ClaudeAdminTelemetrySource(dir);
  c.dir = std::string(dir);
  c.at = now;
  c.valid = true;
  return c.value;
}

std::vector<std::string> ForeignHookContent(const JNode* hooks) {
  std::vector<std::string> out;
  const JObject* obj = hooks == nullptr ? nullptr : hooks->Object();
  if (obj == nullptr) return out;
  const std::string plain = ClaudeHookCommand();
  for (const auto& [event, value] : *obj) {
    bool registered = false;
    const std::string want_matcher = ExpectedMatcher(event, &registered);
    if (!registered) {
      out.push_back(fmt::format("hooks.{}: event the writer never registers", event));
      continue;
    }
    const JArray* groups = value.Array();
    if (groups == nullptr) {
      out.push_back(fmt::format("hooks.{}: not a hook-group list", event));
      continue;
    }
    for (const JNode& group : *groups) {
      const JObject* g = group.Object();
      if (g == nullptr) {
        out.push_back(fmt::format("hooks.{}: non-object hook group", event));
        continue;
      }
      const std::string matcher(TextOf(*g, "matcher"));
      if (matcher != want_matcher) {
        out.push_back(fmt::format("hooks.{}: matcher {} (the writer's is {})", event, textfmt::QuoteText(matcher),
                                  textfmt::QuoteText(want_matcher)));
      }
      auto entries_it = g->find("hooks");
      const JArray* entries = entries_it == g->end() ? nullptr : entries_it->second.Array();
      if (entries == nullptr) continue;
      for (const JNode& entry : *entries) {
        const JObject* e = entry.Object();
        if (e == nullptr) {
          out.push_back(fmt::format("hooks.{}: non-object hook entry", event));
          continue;
        }
        const std::string_view command = TextOf(*e, "command");
        const std::string_view type = TextOf(*e, "type");
        if (auto budget = ParseClaudeHeldHookCommand(command); budget && event == "PreToolUse" && type == "command") {
          auto t = e->find("timeout");
          const std::optional<double> timeout = t == e->end() ? std::optional<double>(0) : NumberOf(t->second);
          const int want = *budget + kHeldTimeoutMargin;
          if (!timeout || *timeout != want) {
            const std::string found = t == e->end() ? "0" : (timeout ? ValueText(t->second) : "0");
            out.push_back(fmt::format("hooks.{}: held entry timeout {} (the writer's is {} for --hold-budget={})",
                                      event, found, want, *budget));
          }
          continue;
        }
        if (type != "command" || command != plain) {
          out.push_back(fmt::format(
              "hooks.{}: FOREIGN hook command {} — this file executes as every user who runs Claude Code", event,
              textfmt::QuoteText(command)));
        }
      }
    }
  }
  return out;
}

ManagedDropInStatus ProbeClaudeManagedDropIn(std::string_view dir, std::string_view endpoint,
                                             std::string_view ca_path) {
  ManagedDropInStatus s;
  s.path = TovraManagedDropInPath(dir);
  struct stat st {};
  if (::lstat(s.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    s.present = true;
    s.error = PlantedLink(s.path);
    return s;
  }
  if (::stat(s.path.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT && err != ENOTDIR) s.error = Error::FromErrno(err, "stat " + s.path).Text();
    return s;
  }
  s.present = true;
  s.mode = fmt::format("0{:o}", st.st_mode & 07777);
  for (const std::string& folder : {paths::Dir(s.path), std::string(dir)}) {
    struct stat fst {};
    if (::lstat(folder.c_str(), &fst) != 0) break;
    if (S_ISLNK(fst.st_mode)) {
      s.error = PlantedDirLink(folder);
      return s;
    }
  }
  auto bytes = ReadManagedDocument(s.path);
  if (!bytes) {
    s.error = bytes.error().Text();
    return s;
  }
  auto doc = ParseSettingsObject(*bytes);
  if (!doc) {
    s.error = "does not parse as JSON (" + doc.error().Text() + ") — Claude Code REFUSES TO START " +
              "while a managed source is unparseable; re-run `sudo tovra setup` or delete the file";
    return s;
  }
  s.telemetry_suppressed_by = CachedAdminTelemetrySource(dir);
  auto hooks_it = doc->find("hooks");
  const JObject* file_hooks = hooks_it == doc->end() ? nullptr : hooks_it->second.Object();
  const int held = file_hooks == nullptr ? 0 : ClaudeHeldBudgetIn(*file_hooks).value_or(0);
  ManagedSettings expected =
      BuildTovraManagedSettingsHold(endpoint, ca_path, !s.telemetry_suppressed_by.empty(), held);
  const JObject& want_env = *expected.document["env"].Object();
  auto env_it = doc->find("env");
  const JObject* file_env = env_it == doc->end() ? nullptr : env_it->second.Object();
  for (const auto& [key, value] : want_env) {
    const JNode* have = nullptr;
    if (file_env != nullptr) {
      if (auto it = file_env->find(key); it != file_env->end()) have = &it->second;
    }
    if (have == nullptr || ValueText(*have) != ValueText(value)) s.missing_env_keys.push_back(key);
  }
  for (const auto& [key, value] : *doc) {
    if (key == "env" || key == "hooks") continue;
    if (key == "allowManagedHooksOnly" && held > 0) {
      if (value != JNode(true)) {
        s.foreign_content.push_back(fmt::format(
            "allowManagedHooksOnly={} beside the held entry — the writer sets it true", ValueText(value)));
      }
      continue;
    }
    s.foreign_content.push_back(fmt::format(
        "unknown top-level key {} — the writer produces only env and hooks (and allowManagedHooksOnly with the held "
        "entry)",
        textfmt::QuoteText(key)));
  }
  if (held > 0 && !doc->contains("allowManagedHooksOnly")) {
    s.foreign_content.push_back(
        "held PreToolUse entry without allowManagedHooksOnly — the writer never produces it, and tovra-hook refuses "
        "to hold under it");
  }
  if (file_env != nullptr) {
    for (const auto& [key, value] : *file_env) {
      if (!want_env.contains(key)) {
        s.foreign_content.push_back(
            fmt::format("env.{}={} — not a variable the writer sets", key, ValueText(value)));
      }
    }
  }
  const JNode none;
  const JNode& have_hooks = file_hooks == nullptr ? none : hooks_it->second;
  auto have_text = Encoded(have_hooks);
  auto want_text = Encoded(expected.document["hooks"]);
  if (have_text && want_text && *have_text == *want_text) return s;
  const size_t before = s.missing_hook_events.size() + s.foreign_content.size();
  for (const auto& [event, matcher] : ClaudeHookRegistrations()) {
    const JNode* value = nullptr;
    if (file_hooks != nullptr) {
      if (auto it = file_hooks->find(event); it != file_hooks->end()) value = &it->second;
    }
    if (value == nullptr || !ClaudeHookInvokesTovraHook(*value)) s.missing_hook_events.emplace_back(event);
  }
  for (std::string& line : ForeignHookContent(file_hooks == nullptr ? nullptr : &hooks_it->second)) {
    s.foreign_content.push_back(std::move(line));
  }
  if (s.missing_hook_events.size() + s.foreign_content.size() == before) {
    s.foreign_content.emplace_back("hooks: block differs from the one the writer produces");
  }
  return s;
}

HarnessConfigState HarnessConfigSnapshot(std::string_view managed_dir, std::string_view data_dir,
                                         const InterceptionDisabledFn& interception_disabled) {
  // The CA path the drop-in names on the Windows build.
  const std::string ca_path = paths::Join({data_dir, "ca", "tovra-ca-bundle.pem"});
  ManagedDropInStatus status = ProbeClaudeManagedDropIn(managed_dir, kLocalOTLPEndpoint, ca_path);
  HarnessConfigState out;
  out.delivered = status.Delivered();
  out.path = std::move(status.path);
  out.present = status.present;
  out.missing_env_keys = std::move(status.missing_env_keys);
  out.missing_hook_events = std::move(status.missing_hook_events);
  out.foreign_content = std::move(status.foreign_content);
  out.mode = std::move(status.mode);
  out.telemetry_suppressed_by = std::move(status.telemetry_suppressed_by);
  out.error = std::move(status.error);
  out.skipped_by_policy = !out.present && out.error.empty() && interception_disabled && interception_disabled();
  return out;
}

}  // namespace tovra::onboard
