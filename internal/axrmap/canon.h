// Canonical paths: the one form in which a path an agent touched is
// classified and compared with a scope. Home shorthand expanded, made
// absolute against the agent's working folder, links resolved, Windows
// absolute forms in forward-slash form and two macOS alias prefixes folded.
// Also the process-wide user-home table and the home a path lies in.
//
// Safe for concurrent use. Only link resolution reads the file system; the
// folder part of a path is resolved at most once while the folder stays the
// same file (a cache of at most 4096 folders, reset when full).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace tovra::axrmap {

// The canonical form of path; relative paths are taken from cwd ("/" when
// empty), "~" forms use home (this process's home when empty).
std::string CanonPath(std::string_view path, std::string_view cwd, std::string_view home);
// CanonPath with cwd "/" and no home.
std::string CanonPathPlain(std::string_view path);
// The lighter form for paths an endpoint event reports (already resolved by
// the operating system): an absolute path is only cleaned and folded.
std::string CanonKernelPath(std::string_view path, std::string_view cwd, std::string_view home);

// Replaces the user-home table with a copy of homes, leaving out empty names
// and homes.
void SetUserHomes(const std::map<std::string, std::string>& homes);

// Whether path equals root or lies below it, ignoring case; "/" (or an empty
// root) contains nothing.
bool Under(std::string_view path, std::string_view root);
// The home folder path lies in: home, else the longest table home, else
// /Users/<name> or /home/<name> and their firmlinked forms; empty when none.
std::string EffectiveHome(std::string_view path, std::string_view home);
// False for an empty name, one starting with '.' or '_', or "shared"/"guest".
bool IsPlausibleUserName(std::string_view name);

// This process's home: $HOME when set and non-empty, else the account's
// home from the system, else empty.
std::string HomeDir();

// Pieces exposed for tests.
namespace detail {
bool WindowsAbsToSlash(std::string_view path, std::string* out);
std::string ExpandUser(std::string_view path, std::string_view home);
std::string CollapseFirmlinks(std::string path);
std::string Realpath(std::string_view path);
std::size_t RealpathCacheSize();
}  // namespace detail

}  // namespace tovra::axrmap
