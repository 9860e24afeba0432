// Path-shaped words and their resolution to absolute paths, for Unix and
// Windows spellings alike (agents on either write both). Every operation is
// lexical and total: an answer that cannot be determined is empty.
//
// How a "\" reads depends on the build: where the build's own paths are
// separated by "\" it separates elements in every word; elsewhere only in a
// Windows-shaped word (a drive letter and a separator, a leading "\\", or
// one of the Windows profile variables followed by a separator), and in any
// other word it is an ordinary character of a name (".\env" is one file).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::inferpaths {

enum class Backslash : bool {
  kWindowsShapedOnly,  // "\" separates only in Windows-shaped words
  kSeparator,          // "\" separates in every word
};

// The reading of this build: kSeparator when its path separator is "\".
Backslash BuildBackslash();

// Begins with a drive letter and "\" or "/", with two backslashes, or
// (without regard to case) with "%USERPROFILE%" or "$ENV:USERPROFILE"
// followed by a separator.
bool WindowsShaped(std::string_view token);

// Non-empty, no "://", not an option, and begins with "~" or holds "/" or a
// "\" that separates (kWindowsShapedOnly: the word is WindowsShaped).
bool PathShaped(std::string_view token, Backslash backslash = BuildBackslash());

// Begins with "/", "~", "\\", a drive letter and a separator, "$HOME" or
// "${HOME}", or (any case) "%USERPROFILE%" or "$ENV:USERPROFILE".
bool Anchored(std::string_view token);

// The absolute path a token names, relative ones against base; empty when
// the token is not path-shaped or cannot be anchored (~user, an empty home
// or profile, an empty base for a relative token). "~\" and "$HOME\" lead
// into home only where every "\" separates.
std::string ResolvePathToken(std::string_view token, std::string_view base, std::string_view home,
                             std::string_view user_profile, Backslash backslash = BuildBackslash());

// Lexical cleaning: "/"-separated paths as usual ("" stays "", a path that
// cleans to nothing is "."); a path holding a "\" that separates is cleaned
// as a Windows path with its leading "\\" kept (and cleans to "" rather
// than ".").
std::string CleanResolved(std::string_view path, Backslash backslash = BuildBackslash());

// base + separator + relative, the separator "\" when base uses only "\"
// and it separates there; the separators trimmed off where they meet are
// those that separate in base.
std::string JoinPath(std::string_view base, std::string_view relative, Backslash backslash = BuildBackslash());

// The directory a cd with these arguments moves to; empty when it cannot be
// told ("cd -", a variable, ~user). No target moves home.
std::string CdTarget(std::span<const std::string> args, std::string_view cwd, std::string_view home,
                     std::string_view user_profile, Backslash backslash = BuildBackslash());

// The script of a shell's -c option (also in clusters such as -ec), or
// nothing when the shell runs a file or standard input.
std::optional<std::string> ShellDashCBody(std::span<const std::string> args);

}  // namespace tovra::inferpaths
