// Making a declared path into the path a tool call would really touch: made
// absolute against the call's working folder and home folder, then its
// symbolic links resolved as far as the file system holds them. Shared by
// the hook program (on every file tool call) and the daemon (for frames whose
// sender left a path relative). None of these fail: what cannot be resolved
// is kept as well as it can be.
#pragma once

#include <string>
#include <string_view>

namespace tovra::paths {

// The local account file, read for "~name" paths.
inline constexpr std::string_view kLocalAccountFile = "/etc/passwd";

// The home folder of the account called name in an account file of
// "name:password:uid:gid:gecos:home:shell" lines, read directly (never
// through the name service); empty when the file cannot be read, holds no
// such entry, or names a home that is not absolute.
std::string LocalAccountHome(std::string_view name, std::string_view account_file = kLocalAccountFile);

// The absolute path that path names, lexically: "~" and "~/rest" against
// home, "~name" and "~name/rest" against that account's home in the
// account file, a relative path against cwd, an absolute path as it is.
// Empty when it cannot be anchored (an empty path, a home or cwd that is
// empty or not absolute, an unknown account). Nothing is cleaned.
std::string AnchorPath(std::string_view path, std::string_view cwd, std::string_view home,
                       std::string_view account_file = kLocalAccountFile);

// An absolute path with its symbolic links resolved in every leading part
// that exists; the parts past the last one that exists are appended
// lexically ("." dropped, ".." taking off the last element), so a file about
// to be created reads as the real path it will have. ".." after a link
// applies to the link's target, as the kernel does. After 40 links (a loop)
// the rest is appended lexically; a part that cannot be read (no search
// permission, a name too long) counts as missing. Cleaned, no trailing "/".
std::string ResolveLinksLeniently(std::string_view absolute);

// AnchorPath then ResolveLinksLeniently; the path as given when it cannot be
// anchored.
std::string MakeAbsolute(std::string_view path, std::string_view cwd, std::string_view home,
                         std::string_view account_file = kLocalAccountFile);

}  // namespace tovra::paths
