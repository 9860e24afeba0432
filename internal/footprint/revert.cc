#include "internal/footprint/revert.h"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/jsonedit/jsonedit.h"
#include "internal/paths/paths.h"
#include "internal/safeopen/safeopen.h"
#include "internal/platform/owner_run.h"
#include "internal/safewrite/safewrite.h"
#include "internal/textfmt/space.h"

namespace tovra::footprint {
namespace {

using jsonedit::JArray;
using jsonedit::JNode;
using jsonedit::JNumber;
using jsonedit::JObject;

constexpr std::array<std::string_view, 5> kPromptKeys = {"OTEL_LOG_USER_PROMPTS", "OTEL_EXPORTER_OTLP_ENDPOINT",
                                                         "logPrompts", "otlpEndpoint", "log_user_prompt"};
constexpr std::array<std::string_view, 4> kTovraBinaries = {"/usr/local/bin/tovra-hook", "/opt/homebrew/bin/tovra-hook",
                                                            "/usr/local/bin/tovra", "/opt/homebrew/bin/tovra"};
constexpr int64_t kReadLimit = 8 * 1024 * 1024;

struct Prior {
  std::string value;
  bool had = false;
};

std::optional<Prior> PriorFor(const Record* record, std::string_view path, std::string_view key,
                              std::string_view owner) {
  if (record == nullptr) return std::nullopt;
  for (const Entry& e : record->entries) {
    if (e.kind == kKindConfigKey && e.path == path && e.key == key && (e.owner.empty() || e.owner == owner)) {
      return Prior{e.prior, e.had_prior};
    }
  }
  return std::nullopt;
}

Outcome Failed(std::string_view path, Error err, std::string key = "", bool privacy = false) {
  return Outcome{.path = std::string(path), .key = std::move(key), .action = std::string(kActionFailed),
                 .err = std::move(err), .privacy = privacy};
}

// Replaces the file through a synced temporary file renamed over it, keeping
// its permission bits; a link at the path is refused.
// Run as root in a home another user owns, the rewrite runs as that user, so
// the file keeps its owner and a planted link cannot redirect a root write.
Status WritePreservingMode(std::string_view path, std::string_view bytes) {
  auto r = platform::RunAsOwnerOf(path, [&]() -> Result<std::string> {
    struct stat st {};
    std::string p(path);
    mode_t bits = 0644;
    if (::lstat(p.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return Fail(fmt::format("{} is a symlink; refusing to rewrite through it", path));
      bits = st.st_mode & 0777;
    }
    if (auto st2 = safewrite::WriteFileAtomicSync(path, bytes, bits); !st2) return Fail(st2.error());
    return std::string();
  });
  if (!r) return Fail(r.error());
  return {};
}

Status WriteJSON(std::string_view path, const JObject& doc) {
  auto text = jsonedit::EncodeSettings(JNode(doc));
  if (!text) return Fail(text.error());
  return WritePreservingMode(path, *text);
}

// Removes the program's hook entries; outcomes carry the event as key.
bool StripTovraHooks(JObject& doc, std::vector<Outcome>& out) {
  auto hooks_it = doc.find("hooks");
  if (hooks_it == doc.end() || !hooks_it->second.IsObject()) return false;
  JObject& hooks = *hooks_it->second.Object();
  bool stripped = false;
  auto removed = [&](const std::string& event, std::string_view command) {
    out.push_back(Outcome{.key = event, .action = std::string(kActionDeleted),
                          .detail = "hook -> " + std::string(command)});
    stripped = true;
  };
  for (auto it = hooks.begin(); it != hooks.end();) {
    JArray* list = it->second.Array();
    if (list == nullptr) {
      ++it;
      continue;
    }
    JArray rebuilt;
    for (JNode& el : *list) {
      JObject* obj = el.Object();
      if (obj == nullptr) {
        rebuilt.push_back(std::move(el));
        continue;
      }
      auto cmd = obj->find("command");
      if (cmd != obj->end() && cmd->second.IsString()) {
        if (IsTovraCommand(*cmd->second.Str())) {
          removed(it->first, *cmd->second.Str());
        } else {
          rebuilt.push_back(std::move(el));
        }
        continue;
      }
      auto inner = obj->find("hooks");
      if (inner == obj->end() || !inner->second.IsArray()) {
        rebuilt.push_back(std::move(el));
        continue;
      }
      JArray kept;
      for (JNode& entry : *inner->second.Array()) {
        const JObject* e = entry.Object();
        if (e != nullptr) {
          std::string_view command = jsonedit::TextOf(*e, "command");
          if (IsTovraCommand(command)) {
            removed(it->first, command);
            continue;
          }
        }
        kept.push_back(std::move(entry));
      }
      if (kept.empty()) continue;
      inner->second = JNode(std::move(kept));
      rebuilt.push_back(std::move(el));
    }
    if (rebuilt.empty()) {
      it = hooks.erase(it);
    } else {
      it->second = JNode(std::move(rebuilt));
      ++it;
    }
  }
  if (hooks.empty()) doc.erase(hooks_it);
  return stripped;
}

Result<JObject> ReadJSON(std::string_view path) {
  auto bytes = safeopen::ReadFile(path, kReadLimit);
  if (!bytes) return Fail(bytes.error());
  auto doc = jsonedit::ParseSettingsObject(*bytes);
  if (!doc) return Fail(WrapAs(doc.error(), fmt::format("parse: {} — left untouched", doc.error())));
  return doc;
}

std::vector<Outcome> RevertJSONEnv(const std::string& path, const Record* record, std::string_view owner,
                                   const HarnessConfig& config) {
  auto doc = ReadJSON(path);
  if (!doc) return {Failed(path, doc.error())};
  std::vector<Outcome> out;
  bool changed = false;
  auto env_it = doc->find("env");
  JObject* env = env_it == doc->end() ? nullptr : env_it->second.Object();
  for (const std::string& key : config.keys) {
    Outcome o{.path = path, .key = key, .privacy = IsPromptKey(key)};
    if (env == nullptr || !env->contains(key)) {
      o.action = kActionAbsent;
    } else if (auto prior = PriorFor(record, path, key, owner); prior && prior->had) {
      (*env)[key] = JNode(prior->value);
      o.action = kActionRestored;
      o.detail = "to the value recorded at install";
      changed = true;
    } else {
      env->erase(key);
      o.action = kActionDeleted;
      o.detail = prior ? "Tovra created it" : "no footprint entry; removed because leaving it exports data";
      changed = true;
    }
    out.push_back(std::move(o));
  }
  if (env != nullptr && env->empty()) {
    doc->erase("env");
    changed = true;
  }
  std::vector<Outcome> hooks;
  bool stripped = StripTovraHooks(*doc, hooks);
  for (Outcome& h : hooks) {
    h.path = path;
    out.push_back(std::move(h));
  }
  if (changed || stripped) {
    if (auto st = WriteJSON(path, *doc); !st) out.push_back(Failed(path, st.error()));
  }
  return out;
}

JNode TypedPrior(const std::string& text) {
  if (text == "true") return JNode(true);
  if (text == "false") return JNode(false);
  if (!text.empty()) {
    double d = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc() && p == text.data() + text.size()) return JNode(JNumber{text});
  }
  return JNode(text);
}

std::vector<Outcome> RevertJSONNested(const std::string& path, const Record* record, std::string_view owner,
                                      const HarnessConfig& config) {
  auto doc = ReadJSON(path);
  if (!doc) return {Failed(path, doc.error(), "", true)};
  auto parent_it = doc->find(config.parent);
  if (parent_it == doc->end() || !parent_it->second.IsObject()) {
    return {Outcome{.path = path, .key = config.parent, .action = std::string(kActionAbsent)}};
  }
  JObject& parent = *parent_it->second.Object();
  std::vector<Outcome> out;
  bool changed = false;
  for (const std::string& key : config.keys) {
    Outcome o{.path = path, .key = key, .privacy = IsPromptKey(key)};
    if (!parent.contains(key)) {
      o.action = kActionAbsent;
    } else if (auto prior = PriorFor(record, path, key, owner); prior && prior->had) {
      parent[key] = TypedPrior(prior->value);
      o.action = kActionRestored;
      changed = true;
    } else {
      parent.erase(key);
      o.action = kActionDeleted;
      changed = true;
    }
    out.push_back(std::move(o));
  }
  if (parent.empty()) doc->erase(parent_it);
  if (changed) {
    if (auto st = WriteJSON(path, *doc); !st) out.push_back(Failed(path, st.error()));
  }
  return out;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// The header line's index and the index just past the table.
std::optional<std::pair<size_t, size_t>> TableLines(const std::vector<std::string>& lines, std::string_view header) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (textfmt::TrimSpace(lines[i]) != header) continue;
    size_t end = i + 1;
    while (end < lines.size()) {
      std::string_view t = textfmt::TrimSpace(lines[end]);
      if (!t.empty() && t.front() == '[' && t.back() == ']') break;
      ++end;
    }
    return std::make_pair(i, end);
  }
  return std::nullopt;
}

std::vector<Outcome> RevertTOMLBlock(const std::string& path, const Record* record, std::string_view owner,
                                     const HarnessConfig& config) {
  const std::string& header = config.block;
  bool proven = false;
  if (record != nullptr) {
    for (const Entry& e : record->entries) {
      if (e.kind == kKindConfigBlock && e.path == path && e.key == header && (e.owner.empty() || e.owner == owner) &&
          !e.had_prior) {
        proven = true;
      }
    }
  }
  auto text = safeopen::ReadFile(path, kReadLimit);
  if (!text) return {Failed(path, text.error())};
  if (text->find(header) == std::string::npos) {
    return {Outcome{.path = path, .key = header, .action = std::string(kActionAbsent)}};
  }
  std::vector<std::string> lines = SplitLines(*text);
  auto table = TableLines(lines, header);
  bool points_at_tovra = false;
  if (table) {
    for (size_t i = table->first + 1; i < table->second; ++i) {
      if (lines[i].find("127.0.0.1:4317") != std::string::npos || lines[i].find("localhost:4317") != std::string::npos) {
        points_at_tovra = true;
      }
    }
  }
  if (!proven && !points_at_tovra) {
    return {Outcome{.path = path, .key = header, .action = std::string(kActionLeft),
                    .detail = "no footprint entry proves Tovra appended it and it does not point at Tovra's endpoint; "
                              "removing a user's own [otel] section would delete their exporter config. Remove it by "
                              "hand if it is ours",
                    .privacy = true}};
  }
  if (!table) return {Failed(path, Error("could not locate the section boundaries"), header)};
  size_t from = table->first;
  if (from > 0 && textfmt::TrimSpace(lines[from - 1]).empty()) --from;
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.begin() + static_cast<std::ptrdiff_t>(table->second));
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  if (auto st = WritePreservingMode(path, joined); !st) return {Failed(path, st.error())};
  return {Outcome{.path = path, .key = header, .action = std::string(kActionDeleted), .privacy = true}};
}

std::vector<Outcome> RevertHooksOnly(const std::string& path) {
  auto doc = ReadJSON(path);
  if (!doc) return {Failed(path, doc.error())};
  std::vector<Outcome> out;
  if (StripTovraHooks(*doc, out)) {
    if (auto st = WriteJSON(path, *doc); !st) out.push_back(Failed(path, st.error()));
  }
  if (out.empty()) {
    return {Outcome{.path = path, .action = std::string(kActionAbsent), .detail = "no Tovra hooks"}};
  }
  for (Outcome& o : out) o.path = path;
  return out;
}

}  // namespace

std::string Outcome::String() const {
  std::string s = action;
  if (!key.empty()) s += " " + key;
  s += " in " + path;
  if (!detail.empty()) s += " (" + detail + ")";
  if (err) s += ": " + err->Text();
  return s;
}

bool IsPromptKey(std::string_view key) {
  for (std::string_view k : kPromptKeys) {
    if (k == key) return true;
  }
  return false;
}

bool IsTovraCommand(std::string_view command) {
  if (command.empty()) return false;
  const std::string hook = paths::TovraHookBinary();
  if (command.find("\"" + hook + "\"") != std::string_view::npos) return true;
  // Onboarding writes the path single-quoted for /bin/sh, a quote as '\''.
  std::string quoted = "'";
  for (char c : hook) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  if (command.find(quoted + "'") != std::string_view::npos) return true;
  size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && std::isspace(static_cast<unsigned char>(command[i]))) ++i;
    size_t j = i;
    while (j < command.size() && !std::isspace(static_cast<unsigned char>(command[j]))) ++j;
    std::string_view word = command.substr(i, j - i);
    if (!word.empty()) {
      if (word == hook) return true;
      for (std::string_view bin : kTovraBinaries) {
        if (word == bin) return true;
      }
    }
    i = j;
  }
  return false;
}

std::vector<Outcome> RevertHarnessConfig(std::string_view home, const Record* record, std::string_view owner,
                                         const HarnessConfig& config) {
  std::string path = config.Path(home);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {Outcome{.path = path, .action = std::string(kActionAbsent)}};
  if (config.format == kFormatJSONEnv) return RevertJSONEnv(path, record, owner, config);
  if (config.format == kFormatJSONNested) return RevertJSONNested(path, record, owner, config);
  if (config.format == kFormatJSONHooks) return RevertHooksOnly(path);
  if (config.format == kFormatTOMLBlock) return RevertTOMLBlock(path, record, owner, config);
  return {Failed(path, Error(fmt::format("unknown config format \"{}\" — a harness was added to the inventory without "
                                         "teaching revert how to undo it",
                                         config.format)))};
}

}  // namespace tovra::footprint
