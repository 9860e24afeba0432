// Path-shaped words and their resolution to absolute paths, for Unix and
// Windows spellings alike (agents on either write both). Every operation is
// lexical and total: an answer that cannot be determined is empty.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::inferpaths {

// Non-empty, no "://", not an option, and begins with "~" or holds "/" or "\".
bool PathShaped(std::string_view token);

// Begins with "/", "~", "\\", a drive letter and a separator, "$HOME" or
// "${HOME}", or (any case) "%USERPROFILE%" or "$ENV:USERPROFILE".
bool Anchored(std::string_view token);

// The absolute path a token names, relative ones against base; empty when
// the token is not path-shaped or cannot be anchored (~user, an empty home
// or profile, an empty base for a relative token).
std::string ResolvePathToken(std::string_view token, std::string_view base, std::string_view home,
                             std::string_view user_profile);

// Lexical cleaning: "/"-separated paths as usual ("" stays "", a path that
// cleans to nothing is "."); a path holding "\" is cleaned as a Windows path
// with its leading "\\" kept (and cleans to "" rather than ".").
std::string CleanResolved(std::string_view path);

// base + separator + relative, the separator "\" when base uses only "\".
std::string JoinPath(std::string_view base, std::string_view relative);

// The directory a cd with these arguments moves to; empty when it cannot be
// told ("cd -", a variable, ~user). No target moves home.
std::string CdTarget(std::span<const std::string> args, std::string_view cwd, std::string_view home,
                     std::string_view user_profile);

// The script of a shell's -c option (also in clusters such as -ec), or
// nothing when the shell runs a file or standard input.
std::optional<std::string> ShellDashCBody(std::span<const std::string> args);

}  // namespace tovra::inferpaths
