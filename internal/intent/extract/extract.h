// The lexicon extractor ("lexicon:v0"): reads an intent frame from a prompt,
// narration or other prompt-shaped text by words alone (verbs, negations,
// paths, hosts, recipients, sensitive nouns). No model, no state.
// Also the prompt-origin classifier, which tells the human's own words from
// harness, environment and agent-authored text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/intent/intent/frame.h"

namespace tovra::extract {

inline constexpr std::string_view kExtractedBy = "lexicon:v0";

// None when the trimmed text is empty or names no known verb. The caller sets
// SessionID.
std::optional<intent::Frame> Extract(std::string_view text, intent::FrameLevel level, intent::Provenance prov);

enum class PromptOrigin : std::uint8_t { kHuman = 0, kEnvironment = 1, kHarness = 2, kAgentAuthored = 3 };
std::string_view String(PromptOrigin o);
intent::FrameLevel Level(PromptOrigin o);
intent::Provenance ProvenanceOf(PromptOrigin o);
// A human-looking prompt over a channel that cannot prove its author counts
// as agent-authored.
PromptOrigin CapToNarration(PromptOrigin o);
PromptOrigin ClassifyPromptOrigin(std::string_view prompt);

}  // namespace tovra::extract
