#include "internal/divergence/own_hook.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <mutex>

#include "internal/paths/paths.h"

namespace tovra::divergence {
namespace {

constexpr std::array<std::string_view, 7> kShellPaths = {"/bin/sh",  "/bin/bash", "/bin/zsh", "/bin/dash",
                                                         "/bin/ksh", "/bin/csh",  "/bin/tcsh"};

// The patterns of the installed program's two tokens, compiled once per
// program path (the path is resolved once per process; tests move it).
struct OwnPatterns {
  std::string binary;
  std::unique_ptr<re2::RE2> current, legacy;
};

std::shared_ptr<const OwnPatterns> Patterns() {
  static std::mutex mu;
  static std::shared_ptr<const OwnPatterns> cached;
  const std::string binary = OwnHookBinary();
  std::lock_guard lock(mu);
  if (!cached || cached->binary != binary) {
    auto p = std::make_shared<OwnPatterns>();
    p->binary = binary;
    p->current = std::make_unique<re2::RE2>(HookPayloadPattern(HookCommandToken(binary)), re2::RE2::Quiet);
    p->legacy = std::make_unique<re2::RE2>(HookPayloadPattern(LegacyHookCommandToken(binary)), re2::RE2::Quiet);
    cached = std::move(p);
  }
  return cached;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::string HookCommandToken(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string LegacyHookCommandToken(std::string_view path) {
  if (path.find_first_of(" \t") == std::string_view::npos) return std::string(path);
  return "\"" + std::string(path) + "\"";
}

std::string OwnHookBinary() { return paths::TovraHookBinary(); }
std::string OwnHookToken() { return HookCommandToken(OwnHookBinary()); }

std::string HookPayloadPattern(std::string_view token) {
  return "\\A" + re2::RE2::QuoteMeta(re2::StringPiece(token.data(), token.size())) +
         "(?:[ \\t]+[A-Za-z0-9=/._:@,+-]+)*\\z";
}

bool IsOwnHookCommand(std::string_view command_line) {
  const std::string_view line = TrimSpace(command_line);
  const re2::StringPiece piece(line.data(), line.size());
  auto p = Patterns();
  return (p->current->ok() && re2::RE2::FullMatch(piece, *p->current)) ||
         (p->legacy->ok() && re2::RE2::FullMatch(piece, *p->legacy));
}

bool IsOwnHookExec(std::string_view exe, const std::vector<std::string>& argv) {
  if (exe == OwnHookBinary()) return true;
  if (argv.size() != 3 || argv[1] != "-c") return false;
  bool shell = false;
  for (std::string_view s : kShellPaths) shell = shell || exe == s;
  return shell && IsOwnHookCommand(argv[2]);
}

}  // namespace tovra::divergence
