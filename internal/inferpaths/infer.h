// Path inference: the absolute paths a tool call is likely to touch, read
// from its shell command (its words and the files its redirections open)
// and from the text values of its input, for calls that declare no paths of
// their own. Pure text analysis: the file system is never read and no shell
// parser runs; it prefers a plausible path to none, and gives nothing rather
// than a path it cannot anchor.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/inferpaths/path_token.h"

namespace tovra::inferpaths {

// Bounds of one result: the first path that would pass either closes it,
// and no later path is added, however short.
inline constexpr std::size_t kMaxInferredPaths = 512;
inline constexpr std::size_t kMaxInferredBytes = 65536;

// The inputs of one inference; any may be empty. user_profile is the
// Windows profile folder (the hook passes USERPROFILE, other callers pass
// the home folder again).
struct InferInput {
  std::string_view command;
  std::string_view tool_input;  // raw JSON of the tool call's input
  std::string_view cwd;
  std::string_view home;
  std::string_view user_profile;
  // How "\" reads in the words; the build's reading unless a test asks.
  Backslash backslash = BuildBackslash();
};

// Nothing when the call declares paths or has neither command nor input;
// otherwise InferPaths.
std::vector<std::string> ForEvent(const InferInput& in, std::span<const std::string> declared_paths);

// The paths found in the command (following cd, sh -c and wrappers): of
// each simple command the files its redirections open ("<", ">", ">>",
// "<>", ">|", "&>", also with a descriptor number; here-documents,
// here-strings and descriptor copies open none), against the directory it
// runs in, then its arguments; then those among the input's text values,
// cleaned and without duplicates, in the order found.
std::vector<std::string> InferPaths(const InferInput& in);

// Calls visit with every text value of a JSON text: object values in the
// order of their keys sorted bytewise (a repeated key counts once, its last
// value), array elements in order. An empty or invalid text visits nothing.
// The walk keeps its own stack, so nesting depth costs no call stack.
void WalkJSONStrings(std::string_view json_text, const std::function<void(std::string_view)>& visit);

}  // namespace tovra::inferpaths
