// The content rule for event labels: may this label, with this value, on a
// row of this action type, leave the host when content is withheld? Fixed
// tables built on first use (the allow-list of 160 keys, value bounds for 91
// of them, the action types 25 keys may stand on, per-action-type bounds of
// two more, and the keyed-row rule of the four drop-ledger keys); no other
// state, no input or output. Safe from any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::cloud {

enum class LabelJudgement : std::uint8_t {
  kKept = 0,
  // The key may not stand on this row, is not allowed at all, or its value
  // is outside its bound.
  kRefused = 1,
  // A drop-ledger key ("layer", "reason", "class", "count") on a row whose
  // "event_id_scheme" label is not exactly "keyed_v1".
  kNeedsKeyedRow = 2,
};

// True when the key is in the allow-list and its value passes the key's
// bound, if it has one. Row-blind: ignores action types and other labels.
bool KeepsLabel(std::string_view key, std::string_view value);

// The judgement of one label of a row (the row's action type and labels).
LabelJudgement JudgeLabel(std::string_view action_type, const std::map<std::string, std::string>& row_labels,
                          std::string_view key, std::string_view value);
// True exactly when JudgeLabel gives kKept.
bool KeepsLabelOn(std::string_view action_type, const std::map<std::string, std::string>& row_labels,
                  std::string_view key, std::string_view value);

// The 160 allowed keys, in their table order.
const std::vector<std::string_view>& AllowedLabelKeys();
bool IsAllowedLabelKey(std::string_view key);
// The keys that carry a value bound (91), in byte order.
std::vector<std::string_view> BoundedLabelKeys();

// The label keys of the handshake with the ingest service: those of its
// fixed list of 32 that are in allowed, in byte order.
std::vector<std::string> AdvertisedLabelKeys(const std::set<std::string, std::less<>>& allowed);
// The same over the allow-list itself.
const std::vector<std::string>& AdvertisedLabelKeys();

// The words by which a basename-class value is reported as cut.
inline constexpr std::array<std::string_view, 6> kBasenameRefusalReasons{
    "path", "nul", "lookalike_slash", "hidden_character", "nonascii_space", "over_255_utf16_units"};

// The 50 platform names an agent may declare, in their fixed order.
const std::array<std::string_view, 50>& DeclaredPlatformNames();

}  // namespace tovra::cloud
