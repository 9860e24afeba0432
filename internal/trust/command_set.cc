#include "internal/textfmt/space.h"
#include "internal/trust/command_set.h"

#include <re2/re2.h>

#include "internal/paths/filepath.h"

namespace tovra::trust {
namespace {

constexpr std::string_view kShellMeta = "\"'$&|;<>()`";
constexpr std::string_view kExpansionClass = "[A-Za-z0-9_./@:+~=-]+";
constexpr std::string_view kMatchesNothing = R"(\A\z(?:x))";
constexpr std::string_view kShellPaths[] = {"/bin/sh", "/bin/bash", "/bin/zsh", "/bin/dash",
                                            "/bin/ksh", "/bin/csh",  "/bin/tcsh"};

const re2::RE2& VariableReference() {
  static const re2::RE2 re(R"((\$\{[A-Za-z_][A-Za-z0-9_]*(?::-[^{}]*)?\}|\$[A-Za-z_][A-Za-z0-9_]*))");
  return re;
}

bool HasShellMeta(std::string_view word) { return word.find_first_of(kShellMeta) != std::string_view::npos; }

}  // namespace

std::string NormalizeCommand(std::string_view command, std::string_view home) {
  std::string unquoted;
  for (char c : command) {
    if (c != '"' && c != '\'') unquoted += c;
  }
  std::string out;
  for (std::string& w : textfmt::FieldsASCII(unquoted)) {
    if (!home.empty()) {
      if (w == "~") {
        w = std::string(home);
      } else if (w.starts_with("~/")) {
        w = std::string(home) + w.substr(1);
      }
    }
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string LeadingBinary(std::string_view command) {
  auto words = textfmt::FieldsASCII(command);
  if (words.empty() || HasShellMeta(words[0])) return "";
  return words[0];
}

std::string DirectSpawnPath(std::string_view normalized) {
  const std::string lead = LeadingBinary(normalized);
  if (lead.empty() || !paths::IsAbs(lead)) return "";
  auto words = textfmt::FieldsASCII(normalized);
  std::string arg;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.starts_with("-")) continue;
    if (!arg.empty() || !paths::IsAbs(w) || HasShellMeta(w)) return "";
    arg = w;
  }
  return arg.empty() ? lead : arg;
}

std::string PlaceholderPattern(std::string_view normalized) {
  std::string out = R"(\A)";
  re2::StringPiece input(normalized.data(), normalized.size());
  re2::StringPiece match;
  size_t last = 0;
  while (re2::RE2::FindAndConsume(&input, VariableReference(), &match)) {
    const size_t start = static_cast<size_t>(match.data() - normalized.data());
    out += re2::RE2::QuoteMeta(re2::StringPiece(normalized.data() + last, start - last));
    out += kExpansionClass;
    last = start + match.size();
  }
  out += re2::RE2::QuoteMeta(re2::StringPiece(normalized.data() + last, normalized.size() - last));
  out += R"(\z)";
  return out;
}

std::shared_ptr<const CommandSet> NewCommandSet(const std::vector<std::string>& commands, std::string_view home) {
  auto set = std::make_shared<CommandSet>();
  set->home_ = std::string(home);
  for (const std::string& c : commands) {
    std::string n = NormalizeCommand(c, home);
    if (n.empty()) continue;
    if (std::string bin = DirectSpawnPath(n); !bin.empty()) set->binaries_.insert(std::move(bin));
    if (n.find('$') != std::string::npos) {
      auto re = std::make_shared<re2::RE2>(PlaceholderPattern(n), re2::RE2::Quiet);
      if (!re->ok()) re = std::make_shared<re2::RE2>(kMatchesNothing, re2::RE2::Quiet);
      set->patterns_.push_back(std::move(re));
    }
    set->exact_.insert(std::move(n));
  }
  return set;
}

size_t Len(const CommandSet* set) { return set == nullptr ? 0 : set->Len(); }

bool CommandSet::Matches(std::string_view command_line) const {
  if (exact_.empty()) return false;
  const std::string n = NormalizeCommand(command_line, home_);
  if (n.empty()) return false;
  if (exact_.contains(n)) return true;
  for (const auto& re : patterns_) {
    if (re2::RE2::FullMatch(n, *re)) return true;
  }
  return false;
}

bool CommandSet::IsHookLaunch(std::string_view exe, const std::vector<std::string>& argv) const {
  if (exact_.empty()) return false;
  if (!exe.empty() && binaries_.contains(std::string(exe))) return true;
  bool shell = false;
  for (std::string_view s : kShellPaths) shell = shell || exe == s;
  if (shell && argv.size() == 3 && argv[1] == "-c" && Matches(argv[2])) return true;
  if (argv.empty()) return false;
  std::string joined;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i != 0) joined += ' ';
    joined += argv[i];
  }
  return Matches(joined);
}

bool Matches(const CommandSet* set, std::string_view command_line) {
  return set != nullptr && set->Matches(command_line);
}

bool IsHookLaunch(const CommandSet* set, std::string_view exe, const std::vector<std::string>& argv) {
  return set != nullptr && set->IsHookLaunch(exe, argv);
}

}  // namespace tovra::trust
