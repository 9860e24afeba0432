#include "cmd/tovra-hook/attachments.h"

#include <unistd.h>

#include <cstdlib>

#include "cmd/tovra-hook/proc_facts.h"
#include "cmd/tovra-hook/sanitize.h"
#include "cmd/tovra-hook/settings_reader.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/platform/build.h"
#include "internal/safeopen/safeopen.h"
#include "internal/textfmt/ascii.h"
#include "internal/textfmt/space.h"
#include "pkg/hookwire/address.h"

namespace tovra::hook {

namespace {

bool ReadsOff(std::string_view text) { return textfmt::LowerASCII(textfmt::TrimSpace(text)) == "off"; }

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

bool WordsApplicable(std::string_view tool_name) {
  const std::string t = textfmt::LowerASCII(tool_name);
  if (t.find("powershell") != std::string::npos || t.find("pwsh") != std::string::npos || t == "cmd") {
    return false;
  }
  if (platform::build().is_windows) return t == "bash";
  return true;
}

std::vector<std::string> ShellwordsKillPaths(std::string_view socket) {
  std::vector<std::string> out;
  if (!socket.empty() && !hookwire::IsPipeAddress(socket)) {
    out.push_back(paths::Join({paths::Dir(socket), kShellwordsKillFile}));
  }
  if (platform::build().is_windows) out.push_back(paths::Join({paths::ProgramDataRoot(), kShellwordsKillFile}));
  return out;
}

bool ShellwordsDisabled(std::string_view socket) {
  if (ReadsOff(Env(std::string(kShellwordsEnv).c_str()))) return true;
  for (const std::string& p : ShellwordsKillPaths(socket)) {
    // The file is absent on nearly every run: one open answers that. The
    // reader refuses anything but a regular file, and opens without blocking.
    auto bytes = safeopen::ReadFile(p, kSettingsReadCap);
    if (bytes && ReadsOff(*bytes)) return true;
  }
  return false;
}

void AttachCommandWords(const Analysis& analysis, hookwire::Event& event, std::string_view socket) {
  event.command_words.clear();
  event.shell_opaque.clear();
  event.command_words_status.clear();
  event.command_words_sha256.clear();
  if (event.declared_command.empty() || !WordsApplicable(event.tool_name) || ShellwordsDisabled(socket)) return;
  const bool fold = platform::build().is_windows || platform::build().is_darwin;
  auto result = analysis.Parse(event.declared_command, fold);
  if (!result) return;
  event.command_words = std::move(result->words);
  event.shell_opaque = std::move(result->opaque);
  event.command_words_status = std::move(result->status);
  event.command_words_sha256 = std::move(result->sha256);
}

void AttachResolvedPrograms(const Analysis& analysis, hookwire::Event& event) {
  event.resolved_programs.clear();
  event.resolved_programs_truncated = false;
  if (event.command_words.empty() || event.command_words_status != "ok") return;
  const bool fold = platform::build().is_windows || platform::build().is_darwin;
  auto r = analysis.Resolve(event.declared_command, event.command_words, event.cwd, fold);
  event.resolved_programs = std::move(r.programs);
  event.resolved_programs_truncated = r.truncated;
}

std::vector<std::string> InferPathsForEvent(const Analysis& analysis, std::string_view command,
                                            std::string_view tool_input, std::string_view cwd,
                                            const std::vector<std::string>& canonical_paths) {
  const std::string home = OsUserHome();
  const std::string profile = Env("USERPROFILE");
  return analysis.InferPaths(PathInferenceInput{command, tool_input, cwd, home, canonical_paths, profile});
}

std::string OsUserHome() {
  // The system's answer on this build is HOME (as the Windows build reads its
  // profile variable); without it, the local account file's entry, which
  // the hook reads itself (never through the name service: see
  // proc_facts.h).
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  return CurrentAccount().home;
}

}  // namespace tovra::hook
