#include "internal/onboard/codex_writer.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/divergence/own_hook.h"
#include "internal/onboard/hook_word.h"
#include "internal/onboard/recognize.h"
#include "internal/onboard/settings_file.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/rootread/rootread.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/space.h"
#include "internal/utf8bom/utf8bom.h"

namespace tovra::onboard {
namespace {

constexpr std::string_view kHooksNote = "hooks.json tovra-hook entries (trust them once: run codex, type /hooks)";

bool IsToolEvent(std::string_view event) { return event == "PreToolUse" || event == "PostToolUse"; }

// The words after the hook program word and a blank; nothing when the
// command does not begin so.
std::optional<std::vector<std::string>> WordsAfterHookWord(std::string_view command) {
  // Entries written before name the program as earlier versions did.
  for (const std::string& word : {CodexHookWord(), divergence::LegacyHookCommandToken(divergence::OwnHookBinary())}) {
    std::string prefix = word + " ";
    if (command.starts_with(prefix)) return textfmt::FieldsASCII(command.substr(prefix.size()));
  }
  return std::nullopt;
}

bool NumberIs600(const JNode& node) {
  const JNumber* n = std::get_if<JNumber>(&node.v);
  if (n == nullptr) return false;
  double d = 0;
  auto [p, ec] = std::from_chars(n->literal.data(), n->literal.data() + n->literal.size(), d);
  return ec == std::errc() && p == n->literal.data() + n->literal.size() && d == 600;
}

}  // namespace

std::string CodexHookWord() { return divergence::OwnHookToken(); }

std::string CodexHookCommand() { return CodexHookWord() + " --claude --platform codex --enforce"; }
std::string CodexHeldHookCommand() { return CodexHookCommand() + " --hold-budget=60"; }

JNode CodexPreToolUseEntry() {
  return JNode(JObject{{"type", JNode("command")},
                       {"command", JNode(CodexHeldHookCommand())},
                       {"timeout", JNode(JNumber{std::string(kCodexPreToolUseTimeout)})},
                       {"statusMessage", JNode(std::string(kCodexStatusMessage))}});
}

JNode CodexEntryFor(std::string_view event, std::string_view) {
  if (event == "PreToolUse") return CodexPreToolUseEntry();
  return JNode(JObject{{"type", JNode("command")}, {"command", JNode(CodexHookCommand())}});
}

std::string CodexHooksJSONPath(std::string_view home) { return paths::Join({home, ".codex", "hooks.json"}); }

MergedSettings MergeCodexConfig(std::string_view config, std::string_view endpoint) {
  if (config.find("[otel]") != std::string_view::npos) return {std::string(config), false};
  std::string out(config);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += fmt::format(
      "\n[otel]\nenvironment = \"prod\"\nlog_user_prompt = false\nexporter = {{ otlp-grpc = {{ endpoint = {} }} }}\n",
      textfmt::QuoteText(endpoint));
  return {std::move(out), true};
}

bool CodexTovraPreToolUseCommand(std::string_view command) {
  auto words = WordsAfterHookWord(command);
  if (!words) return false;
  bool claude = false;
  for (size_t i = 0; i < words->size(); ++i) {
    const std::string& w = (*words)[i];
    if (w == "--platform" && (i + 1 >= words->size() || (*words)[i + 1] != "codex")) return false;
    if (w.starts_with("--platform=") && w != "--platform=codex") return false;
    if (w == "--claude") claude = true;
  }
  return claude;
}

std::optional<std::string> CodexDeclarationUpgrade(std::string_view command) {
  auto words = WordsAfterHookWord(command);
  if (!words) return std::nullopt;
  for (const std::string& w : *words) {
    if (w == "--platform" || w.starts_with("--platform=")) return std::nullopt;
  }
  auto claude = std::find(words->begin(), words->end(), "--claude");
  if (claude == words->end()) return std::nullopt;
  words->insert(claude + 1, {"--platform", "codex"});
  return CodexHookWord() + " " + fmt::format("{}", fmt::join(*words, " "));
}

bool CodexHandlerIsTier0Plus(const JObject& entry) {
  auto timeout = entry.find("timeout");
  return TextOf(entry, "command") == CodexHeldHookCommand() && TextOf(entry, "statusMessage") == kCodexStatusMessage &&
         timeout != entry.end() && NumberIs600(timeout->second);
}

std::optional<JObject> CodexHandlerUpgrade(std::string_view event, const JObject& entry) {
  std::string_view command = TextOf(entry, "command");
  if (command.empty()) return std::nullopt;
  if (event == "PreToolUse" && CodexTovraPreToolUseCommand(command)) {
    if (CodexHandlerIsTier0Plus(entry)) return std::nullopt;
    return *CodexPreToolUseEntry().Object();
  }
  auto upgraded = CodexDeclarationUpgrade(command);
  if (!upgraded) return std::nullopt;
  JObject copy = entry;
  copy["command"] = std::move(*upgraded);
  return copy;
}

void EachCodexHandler(JObject& file, const CodexHandlerVisitor& visit) {
  auto hooks = file.find("hooks");
  if (hooks == file.end() || !hooks->second.IsObject()) return;
  for (auto& [event, groups] : *hooks->second.Object()) {
    JArray* list = groups.Array();
    if (list == nullptr) continue;
    for (size_t i = 0; i < list->size(); ++i) {
      JObject* group = (*list)[i].Object();
      if (group == nullptr) continue;
      auto entries = group->find("hooks");
      if (entries == group->end() || !entries->second.IsArray()) continue;
      JArray& handlers = *entries->second.Array();
      for (size_t j = 0; j < handlers.size(); ++j) {
        if (JObject* entry = handlers[j].Object()) visit(event, static_cast<int>(i), static_cast<int>(j), *entry);
      }
    }
  }
}

int CodexUpgradeCandidates(JObject& file) {
  int n = 0;
  EachCodexHandler(file, [&](std::string_view event, int, int, JObject& entry) {
    if (CodexHandlerUpgrade(event, entry)) ++n;
  });
  return n;
}

int UpgradeUntrustedCodexDeclarations(JObject& file, const CodexTrustMap& trust) {
  int n = 0;
  EachCodexHandler(file, [&](std::string_view event, int group, int index, JObject& entry) {
    auto it = trust.find(CodexHookSlot{std::string(event), group, index});
    if (it == trust.end() || it->second.status != "untrusted" || it->second.command != TextOf(entry, "command")) {
      return;
    }
    auto replacement = CodexHandlerUpgrade(event, entry);
    if (!replacement) return;
    entry = std::move(*replacement);
    ++n;
  });
  return n;
}

bool MergeCodexHooks(JObject& file) {
  JObject& hooks = ObjectMember(file, "hooks");
  bool changed = false;
  for (const auto& [event, matcher] : CodexHookRegistrations()) {
    auto it = hooks.find(event);
    if (it != hooks.end() && ClaudeHookInvokesTovraHook(it->second)) continue;
    JObject group{{"hooks", JNode(JArray{CodexEntryFor(event, matcher)})}};
    if (IsToolEvent(event)) group["matcher"] = std::string(kCodexToolMatcher);
    if (it == hooks.end()) {
      hooks.emplace(std::string(event), JNode(JArray{JNode(std::move(group))}));
    } else if (JArray* list = it->second.Array()) {
      list->push_back(JNode(std::move(group)));
    } else {
      it->second = JNode(JArray{JNode(std::move(group))});
    }
    changed = true;
  }
  return changed;
}

Result<bool> WriteCodexHooks(std::string_view home, bool dry_run) {
  const std::string path = CodexHooksJSONPath(home);
  std::string old;
  if (auto bytes = rootread::Path(path, kSettingsReadLimit)) {
    old = std::move(*bytes);
  } else if (!IsNotExist(bytes.error())) {
    return Fail(bytes.error());
  }
  JObject file;
  if (!textfmt::TrimSpace(utf8bom::Strip(old)).empty()) {
    auto value = ParseSettingsValue(old);
    if (!value) return Fail(Wrap(value.error(), fmt::format("{} does not parse as JSON, left untouched", path)));
    // Codex reads nothing from a file holding null; rewriting it would
    // replace whatever the user meant by it.
    if (!value->IsObject()) return Fail(fmt::format("{} does not hold a JSON object, left untouched", path));
    file = std::move(*value->Object());
  }
  int upgraded = 0;
  if (!dry_run && CodexUpgradeCandidates(file) > 0) {
    if (auto trust = CodexHookTrustFor(home)) upgraded = UpgradeUntrustedCodexDeclarations(file, *trust);
  }
  bool added = MergeCodexHooks(file);
  if (upgraded == 0 && !added) return false;
  if (dry_run) return true;
  auto text = EncodeSettings(JNode(std::move(file)));
  if (!text) return Fail(text.error());
  if (auto st = BackupAndWrite(path, old, *text); !st) return Fail(st.error());
  return true;
}

OnboardResult OnboardCodex(std::string_view home, std::string_view endpoint, bool dry_run) {
  OnboardResult r;
  r.harness = "codex";
  r.path = paths::Join({home, ".codex", "config.toml"});
  if (!DirExists(paths::Join({home, ".codex"}))) return r;
  r.detected = true;
  std::string config;
  if (auto bytes = rootread::Path(r.path, kSettingsReadLimit)) config = std::move(*bytes);
  std::vector<std::string> notes;
  std::string in_force = config;
  bool config_changed = false;
  if (!OTelLaneSupported()) {
    notes.emplace_back(kOTelUnsupportedNote);
  } else {
    // A config.toml that exists but cannot be read is never replaced by the
    // block alone.
    if (FileExists(r.path) && config.empty()) {
      if (auto probe = rootread::Path(r.path, kSettingsReadLimit); !probe) {
        r.note = "read error: " + probe.error().Text();
        r.failed = true;
        r.lanes = CodexCoverage(home, config);
        return r;
      }
    }
    MergedSettings merged = MergeCodexConfig(config, endpoint);
    notes.emplace_back("[otel] exporter block");
    config_changed = merged.changed;
    if (config_changed && !dry_run) {
      if (auto st = BackupAndWrite(r.path, config, merged.bytes); !st) {
        r.note = "write error: " + st.error().Text();
        r.failed = true;
        r.lanes = CodexCoverage(home, config);
        return r;
      }
      in_force = merged.bytes;
    }
  }
  r.changed = config_changed;
  auto hooks = WriteCodexHooks(home, dry_run);
  if (!hooks) {
    notes.push_back("hooks.json: " + hooks.error().Text());
    r.failed = true;
  } else if (*hooks) {
    r.changed = true;
    notes.emplace_back(kHooksNote);
  }
  r.note = fmt::format("{}", fmt::join(notes, "; "));
  r.lanes = CodexCoverage(home, in_force);
  return r;
}

}  // namespace tovra::onboard
