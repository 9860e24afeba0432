#include "internal/hookverdict/daemon_words.h"

#include <algorithm>
#include <cctype>

#include "internal/shellwords/hash.h"

namespace tovra::hookverdict {

bool HookWordsDisagree(const hookwire::Event& evt, const shellwords::Result& r) {
  if (evt.command_words_status != r.status) return true;
  if (evt.shell_opaque != r.opaque) return true;
  const auto& hook = evt.command_words;
  if (hook.size() != r.words.size()) return true;
  const bool extended = std::any_of(hook.begin(), hook.end(), [](const hookwire::CommandWord& w) {
    return !w.env.empty() || w.pipe != 0 || w.stage != 0;
  });
  for (std::size_t i = 0; i < hook.size(); ++i) {
    const hookwire::CommandWord& a = hook[i];
    const hookwire::CommandWord& b = r.words[i];
    if (a.prog != b.prog || a.origin != b.origin || a.depth != b.depth || a.argv != b.argv ||
        a.wrappers != b.wrappers) {
      return true;
    }
    if (extended && (a.pipe != b.pipe || a.stage != b.stage || a.env != b.env)) return true;
  }
  return false;
}

DaemonWords DaemonWordsOf(const hookwire::Event& evt) {
  DaemonWords out;
  if (evt.declared_command.empty() || evt.command_words_status.empty()) return out;
  if (shellwords::CommandHash(evt.declared_command) != evt.command_words_sha256) {
    out.status = "absent";
    return out;
  }
  shellwords::Options opts;
  opts.fold_case = true;
  // Already on a judge worker: a thread of its own would cost more than
  // most parses.
  opts.on_calling_thread = true;
  shellwords::Result r = shellwords::Parse(evt.declared_command, opts);
  out.hook_mismatch = HookWordsDisagree(evt, r);
  out.words = std::move(r.words);
  // The pack form carries no split marker.
  for (hookwire::CommandWord& w : out.words) w.no_split = false;
  out.opaque = std::move(r.opaque);
  out.status = std::move(r.status);
  out.parsed = true;
  return out;
}

bool SaneBasename(std::string_view name) {
  if (name.empty() || name.size() > 1024 || name == "." || name == "..") return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F: C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto d = static_cast<unsigned char>(name[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return false;
    }
  }
  return true;
}

void AddResolvedSiblings(DaemonWords& w, const hookwire::Event& evt) {
  w.truncated = evt.resolved_programs_truncated;
  const std::int64_t entries = static_cast<std::int64_t>(evt.resolved_programs.size());
  if (!w.parsed || w.hook_mismatch || entries == 0) {
    w.accepted = 0;
    w.mismatched = entries;
    return;
  }
  const std::size_t parsed = w.words.size();
  std::vector<bool> claimed(parsed, false);
  std::vector<std::string> typed(parsed);
  std::int64_t accepted = 0, mismatched = 0;
  for (std::size_t i = 0; i < evt.resolved_programs.size(); ++i) {
    const hookwire::ResolvedProgram& e = evt.resolved_programs[i];
    const bool lines_up = i < 32 && e.word >= 0 && static_cast<std::size_t>(e.word) < parsed &&
                          !claimed[static_cast<std::size_t>(e.word)] && !e.typed.empty() &&
                          e.typed == w.words[static_cast<std::size_t>(e.word)].prog && SaneBasename(e.resolved) &&
                          e.resolved != e.typed;
    if (!lines_up) {
      ++mismatched;
      continue;
    }
    claimed[static_cast<std::size_t>(e.word)] = true;
    hookwire::CommandWord sibling = w.words[static_cast<std::size_t>(e.word)];
    sibling.prog = e.resolved;
    w.words.push_back(std::move(sibling));
    typed.push_back(e.typed);
    ++accepted;
  }
  if (accepted > 0) w.typed = std::move(typed);
  w.accepted = accepted;
  w.mismatched = mismatched;
}

DaemonWords DaemonWordsFor(const hookwire::Event& evt) {
  DaemonWords w = DaemonWordsOf(evt);
  AddResolvedSiblings(w, evt);
  return w;
}

void ResolvedProgramsTally::Record(std::int64_t accepted, std::int64_t mismatched, bool truncated) {
  std::lock_guard lock(mu_);
  if (accepted > 0) counts_["accepted"] += static_cast<std::uint64_t>(accepted);
  if (mismatched > 0) counts_["mismatched"] += static_cast<std::uint64_t>(mismatched);
  if (truncated) ++counts_["truncated"];
}

std::map<std::string, std::uint64_t> ResolvedProgramsTally::Snapshot() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::uint64_t> out = counts_;
  for (const char* k : {"accepted", "mismatched", "truncated"}) out.try_emplace(k, 0);
  return out;
}

std::string_view FirstRawToken(std::string_view command) {
  constexpr std::string_view kBlank = " \t\r\n";
  const std::size_t from = command.find_first_not_of(kBlank);
  if (from == std::string_view::npos) return {};
  command.remove_prefix(from);
  return command.substr(0, command.find_first_of(kBlank));
}

std::string FoldedBase(std::string_view token) {
  const std::size_t slash = token.rfind('/');
  if (slash != std::string_view::npos && slash + 1 < token.size()) token.remove_prefix(slash + 1);
  std::string out(token);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.size() >= 4 && out.ends_with(".exe")) out.resize(out.size() - 4);
  return out;
}

std::optional<std::vector<std::string>> ScriptInvocationArgv(std::string_view command,
                                                             const std::vector<hookwire::CommandWord>& words) {
  if (words.empty()) return std::nullopt;
  const hookwire::CommandWord& first = words.front();
  const std::string_view token = FirstRawToken(command);
  if (!token.empty() && first.wrappers.empty() && FoldedBase(token) == first.prog) {
    std::vector<std::string> argv{std::string(token)};
    argv.insert(argv.end(), first.argv.begin(), first.argv.end());
    return argv;
  }
  std::string prog = first.prog;
  for (char& c : prog) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view shell : {"sh", "bash", "zsh", "dash", "ksh"}) {
    if (prog == shell) return std::vector<std::string>{first.prog, std::string("\0dyn", 4)};
  }
  return std::nullopt;
}

std::string WordsLabel(const DaemonWords& w) {
  const bool any = !w.words.empty() || !w.opaque.empty();
  if (w.status.empty()) return "none";
  if (w.status == "ok") return any ? "ok" : "absent";
  if (w.status == "capped" || w.status == "parse_failed") return w.status;
  if (w.status == "no_program") return any ? "absent" : "no_program";
  return "absent";
}

void CommandWordsTally::Record(std::string_view platform, std::string_view label) {
  if (label.empty() || label == "none") return;
  std::lock_guard lock(mu_);
  auto& by_platform = counts_[std::string(label)];
  std::string key = platform.empty() ? std::string("unknown") : std::string(platform);
  if (!by_platform.contains(key) && by_platform.size() >= kMaxPlatforms) key = "other";
  ++by_platform[key];
}

std::map<std::string, std::map<std::string, std::uint64_t>> CommandWordsTally::Snapshot() const {
  std::lock_guard lock(mu_);
  return counts_;
}

}  // namespace tovra::hookverdict
