// The writers whose agent keeps its hooks as a TOML array of tables, edited
// in place through tomltables: one table appended after the existing text,
// or one own table put in place of its span; every other byte stays.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/onboard/result.h"
#include "internal/tomltables/tables.h"

namespace tovra::shipwriters {

struct TomlMember {
  std::string_view key;
  std::function<std::string(std::string_view home)> settings_path;
  std::function<bool(std::string_view home)> detect;
  // (bytes, program, upgrade) -> (new bytes, changed).
  std::function<Result<std::pair<std::string, bool>>(std::string_view bytes, std::string_view program, bool upgrade)>
      merge;
  std::function<onboard::LaneCoverage(std::string_view bytes, std::string_view os)> coverage;
  std::string onboard_note;
};

// The command text reaches the hook program.
bool TomlTableReachesTovraHook(const tomltables::Table& t);
std::string TomlCommandText(const tomltables::Table& t);
// The value of a key, or nullptr when absent.
const tomltables::Value* TomlKey(const tomltables::Table& t, std::string_view key);
// Upgrade passes: each replaces the first own table that differs from its
// wanted form, until a pass changes nothing.
Result<std::pair<std::string, bool>> TomlUpgrade(
    std::string text, const tomltables::Variant& v,
    const std::function<std::optional<tomltables::Table>(const tomltables::Table&)>& wanted_for);

// The text with a top-level "<key> = []" line taken out (a comment on it is
// kept as its own line), so that [[<key>]] tables can be appended; the text
// unchanged when the document holds no top-level key of that name. Any other
// inline form of the key is refused, wrapping kErrNotArrayOfTables, with a
// message naming the key and its line.
Result<std::string> WithoutEmptyInlineArray(std::string_view text, std::string_view key);

onboard::OnboardResult WriteTomlHooks(const TomlMember& m, std::string_view home, std::string_view os, bool dry_run,
                                   bool upgrade);

}  // namespace tovra::shipwriters
