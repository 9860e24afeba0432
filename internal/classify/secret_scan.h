// The secret pass: detector findings placed at exact byte offsets, large
// texts in overlapping chunks through the chunk cache, JSON documents inside
// JSON strings scanned a second time with their escaped quotes opened, and
// the rule-specific validation (GitHub checksums; never the generic rule).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/classify/engine.h"
#include "internal/classify/secret_hit.h"
#include "internal/classify/secret_rules.h"

namespace tovra::classify {

// A text longer than this is scanned in chunks of this size...
inline constexpr std::size_t kChunkSize = 36'864;
// ...that start every this many bytes, so neighbours share 4,096 bytes.
inline constexpr std::size_t kChunkStride = 32'768;

// The hits of one text (chunked when long), offsets relative to it; the
// misses go to the process-wide counter.
std::vector<SecretHit> SecretHits(const Engine& e, std::string_view text);

// One chunk's result, from the cache or freshly scanned.
std::shared_ptr<const SecretChunkResult> SecretChunk(const Engine& e, std::string_view chunk);

// The detector over the chunk, its findings placed (ResolveSecretFindings).
SecretChunkResult ScanSecretChunk(const Engine& e, std::string_view chunk);

// Places each finding by searching its match and secret from per-rule
// cursors, in position order, so repeated identical findings map to
// successive occurrences.
SecretChunkResult ResolveSecretFindings(const Engine& e, std::string_view chunk,
                                        std::vector<DetectorFinding> findings);

struct QuoteView {
  // The text with the backslash of every escaped quote turned into a space;
  // same length, so offsets carry over.
  std::string view;
  // Ascending positions of those backslashes; empty: the view is the text.
  std::vector<std::size_t> escapes;
};
QuoteView JsonQuoteView(std::string_view text);

// The view's hits, with each text hit folded into a view hit of the same
// rule whose mask overlaps it, or appended.
std::vector<SecretHit> UnionByRule(std::vector<SecretHit> text_hits, std::vector<SecretHit> view_hits);

// Ranges trimmed so none begins on the quote or ends on the backslash of an
// escaped quote; empty ranges drop out.
std::vector<Range> ClearOfEscapedQuotes(std::vector<Range> ranges, const std::vector<std::size_t>& escapes);

bool SecretValidated(const DetectorFinding& f);
// A classic GitHub token (ghp_, gho_, ghu_, ghs_, ghr_) whose last six
// characters are the base-62 CRC-32 of the random part.
bool GithubTokenValid(std::string_view token);
// CRC-32 (IEEE) of s in base 62, six digits, zero-padded.
std::string GithubChecksum(std::string_view s);

}  // namespace tovra::classify
