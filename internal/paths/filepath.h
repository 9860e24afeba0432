// Lexical path rules of this build ("/" separators): cleaning, joining,
// splitting and relative paths, by text alone. Nothing here touches the file system except Abs,
// which reads the working directory.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::paths {

// The shortest lexically equivalent path: repeated separators and "." elements
// removed, each "name/.." pair removed, ".." at the start of a rooted path
// removed, no trailing separator except for "/". The empty text becomes ".".
std::string Clean(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);

// Everything but the last element, cleaned ("." when there is no separator).
std::string Dir(std::string_view path);

// The last element after trailing separators are removed; "." for the empty
// text and "/" for a path of separators only.
std::string Base(std::string_view path);

bool IsAbs(std::string_view path);

// The path made absolute against the working directory and cleaned.
Result<std::string> Abs(std::string_view path);

}  // namespace tovra::paths
