#include "internal/inferpaths/path_token.h"

#include "internal/paths/filepath.h"
#include "internal/platform/build.h"
#include "internal/textfmt/ascii.h"
#include "internal/textfmt/fold.h"

namespace tovra::inferpaths {

namespace {

constexpr std::string_view kUserProfileVar = "%USERPROFILE%";
constexpr std::string_view kEnvUserProfile = "$ENV:USERPROFILE";

bool IsQuote(char c) { return c == '"' || c == '\''; }
bool IsSep(char c) { return c == '/' || c == '\\'; }
// A separator of a word where "\" separates as much as "/" does.
bool IsSepIn(char c, bool backslash_separates) { return c == '/' || (backslash_separates && c == '\\'); }

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && textfmt::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

bool IsWindowsAbsolute(std::string_view t) {
  const char c = t.size() >= 3 ? t[0] : 0;
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return letter && t[1] == ':' && IsSep(t[2]);
}

std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && IsQuote(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsQuote(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimOneCR(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

std::string_view TrimLeadingSeps(std::string_view s, bool backslash_separates = true) {
  while (!s.empty() && IsSepIn(s.front(), backslash_separates)) s.remove_prefix(1);
  return s;
}

// Whether a "\" separates path elements in path.
bool BackslashSeparates(std::string_view path, Backslash backslash) {
  return backslash == Backslash::kSeparator || WindowsShaped(path);
}

std::string Under(std::string_view root, std::string_view rest, Backslash backslash) {
  if (root.empty()) return {};
  return CleanResolved(JoinPath(root, rest, backslash), backslash);
}

// Begins with a profile variable (any case) and, when more follows, a
// separator: the count of bytes of the variable, else 0.
std::size_t ProfileVariablePrefix(std::string_view t) {
  if (t.empty() || (t.front() != '%' && t.front() != '$')) return 0;
  for (const std::string_view var : {kUserProfileVar, kEnvUserProfile}) {
    if (HasPrefixFold(t, var) && (t.size() == var.size() || IsSep(t[var.size()]))) return var.size();
  }
  return 0;
}

}  // namespace

Backslash BuildBackslash() {
  return platform::build().path_separator == '\\' ? Backslash::kSeparator : Backslash::kWindowsShapedOnly;
}

bool WindowsShaped(std::string_view t) {
  if (IsWindowsAbsolute(t) || t.starts_with("\\\\")) return true;
  const std::size_t var = ProfileVariablePrefix(t);
  return var != 0 && var < t.size();
}

bool PathShaped(std::string_view t, Backslash backslash) {
  if (t.empty() || t.find("://") != std::string_view::npos || t.front() == '-') return false;
  if (t.front() == '~') return true;
  if (backslash == Backslash::kSeparator) return t.find_first_of("/\\") != std::string_view::npos;
  return t.find('/') != std::string_view::npos || WindowsShaped(t);
}

bool Anchored(std::string_view t) {
  if (t.starts_with("/") || t.starts_with("~") || t.starts_with("\\\\") || IsWindowsAbsolute(t)) return true;
  if (t.starts_with("$HOME") || t.starts_with("${HOME}")) return true;
  return HasPrefixFold(t, kUserProfileVar) || HasPrefixFold(t, kEnvUserProfile);
}

std::string ResolvePathToken(std::string_view token, std::string_view base, std::string_view home,
                             std::string_view user_profile, Backslash backslash) {
  std::string_view t = TrimQuotes(TrimOneCR(token));
  while (!t.empty() && (t.back() == ';' || t.back() == ',' || t.back() == ')')) t.remove_suffix(1);

  if (t == "~" || textfmt::EqualFold(t, "$HOME") || textfmt::EqualFold(t, "${HOME}")) {
    return home.empty() ? std::string() : CleanResolved(home);
  }
  if (textfmt::EqualFold(t, kUserProfileVar) || textfmt::EqualFold(t, kEnvUserProfile)) {
    return user_profile.empty() ? std::string() : CleanResolved(user_profile);
  }
  if (!PathShaped(t, backslash)) return {};
  // "~\" and "$HOME\" are Windows spellings: where "\" is an ordinary
  // character "~\x" names the home of a user "\x".
  const bool all_backslashes = backslash == Backslash::kSeparator;
  if (t.starts_with("~/") || (all_backslashes && t.starts_with("~\\"))) return Under(home, t.substr(2), backslash);
  for (std::string_view prefix : {"$HOME/", "${HOME}/", "$HOME\\", "${HOME}\\"}) {
    if ((all_backslashes || prefix.back() == '/') && t.starts_with(prefix)) {
      return Under(home, t.substr(prefix.size()), backslash);
    }
  }
  if (t.size() > kUserProfileVar.size() && HasPrefixFold(t, kUserProfileVar)) {
    return Under(user_profile, TrimLeadingSeps(t.substr(kUserProfileVar.size())), backslash);
  }
  if (t.size() > kEnvUserProfile.size() && HasPrefixFold(t, kEnvUserProfile) && IsSep(t[kEnvUserProfile.size()])) {
    return Under(user_profile, TrimLeadingSeps(t.substr(kEnvUserProfile.size())), backslash);
  }
  if (t.starts_with("/") || t.starts_with("\\\\") || IsWindowsAbsolute(t)) return CleanResolved(t, backslash);
  if (t.starts_with("~") || base.empty()) return {};
  if (t.starts_with("./")) t.remove_prefix(2);
  return CleanResolved(JoinPath(base, t, backslash), backslash);
}

std::string CleanResolved(std::string_view path, Backslash backslash) {
  if (path.empty()) return {};
  if (path.find('\\') == std::string_view::npos || !BackslashSeparates(path, backslash)) return paths::Clean(path);
  const bool unc = path.starts_with("\\\\");
  if (unc) path.remove_prefix(2);
  std::string slashed(path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::string cleaned = paths::Clean(slashed);
  if (cleaned == ".") cleaned.clear();
  for (char& c : cleaned) {
    if (c == '/') c = '\\';
  }
  return unc ? "\\\\" + cleaned : cleaned;
}

std::string JoinPath(std::string_view base, std::string_view relative, Backslash backslash) {
  const bool separates = BackslashSeparates(base, backslash);
  const bool windows = separates && base.find('\\') != std::string_view::npos && base.find('/') == std::string_view::npos;
  while (!base.empty() && IsSepIn(base.back(), separates)) base.remove_suffix(1);
  std::string out(base);
  out.push_back(windows ? '\\' : '/');
  out += TrimLeadingSeps(relative, separates);
  return out;
}

std::string CdTarget(std::span<const std::string> args, std::string_view cwd, std::string_view home,
                     std::string_view user_profile, Backslash backslash) {
  const std::string* target = nullptr;
  for (const std::string& a : args) {
    if (a == "-") return {};
    if (a.starts_with("-")) continue;
    target = &a;
    break;
  }
  if (target == nullptr || target->empty()) return std::string(home);
  const std::string_view t = TrimQuotes(TrimOneCR(*target));
  std::string resolved = ResolvePathToken(t, cwd, home, user_profile, backslash);
  if (!resolved.empty()) {
    return resolved.find_first_of("$%") == std::string::npos ? resolved : std::string();
  }
  if (!t.empty() && !cwd.empty() && !t.starts_with("~") && t.find_first_of("$%`") == std::string_view::npos) {
    return CleanResolved(JoinPath(cwd, t, backslash), backslash);
  }
  return {};
}

std::optional<std::string> ShellDashCBody(std::span<const std::string> args) {
  bool c_flag = false;
  bool skip = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (skip) {
      skip = false;
      continue;
    }
    if (a == "--") {
      if (c_flag && i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    if (a.starts_with("--")) continue;
    if ((!a.starts_with("-") && !a.starts_with("+")) || a.size() == 1) {
      if (c_flag) return a;
      return std::nullopt;
    }
    if (a.find('c', 1) != std::string::npos) c_flag = true;
    if (a.back() == 'o' || a.back() == 'O') skip = true;
  }
  return std::nullopt;
}

}  // namespace tovra::inferpaths
