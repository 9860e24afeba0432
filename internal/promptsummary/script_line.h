// The one sentence a prompt shows about a script file whose body the hook
// read: which line of which file the hold is about, that it was read at hook
// time and may change before it runs; or why the body was not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/promptsummary/masker.h"

namespace tovra::promptsummary {

struct ScriptReadInput {
  std::string rel_path;
  std::int64_t line = 0;      // from 1; 0 or less when not derived
  std::string masked_words;   // already masked by the caller
  std::string sha256_prefix;  // 12 hex characters, or nothing
  std::string reason;         // "read" when the body was read
  bool applied = false;
};

// Empty when there is nothing to say (no input, or a body read but not applied).
std::string ScriptReadLine(const ScriptReadInput* in, const Masker* masker);

// The first n characters lower-cased when they exist and are all hex digits.
std::string HexPrefix(std::string_view text, std::size_t n);
// Only ASCII letters, digits and underscores kept.
std::string BareWord(std::string_view text);
// At most n bytes, never ending inside a UTF-8 sequence.
std::string CutBytes(std::string_view text, std::size_t n);

}  // namespace tovra::promptsummary
