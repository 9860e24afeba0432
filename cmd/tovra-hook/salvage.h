// Rescue of a cut or broken hook payload: the complete members at its front
// are kept, every lost value becomes the truncation marker, and the event
// still goes to the daemon with a note saying what was lost.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tovra-hook/hook_process.h"
#include "pkg/hookwire/event.h"

namespace tovra::hook {

// Stands for the lost rest of an object cut between its members.
inline constexpr std::string_view kCutMember = "_tovra_cut";

struct RecoveredPrefix {
  // Top-level key to its value as raw JSON (a nest-key object re-encoded).
  std::map<std::string, std::string> object;
  std::string cut_key;  // empty: none
  bool has_cut_key = false;
  std::vector<std::string> members;  // names rescued inside nest-key objects, sorted, distinct
  bool ok = false;
};

RecoveredPrefix RecoverJSONPrefix(std::string_view input, const std::set<std::string_view>& nest_keys);
std::string SalvageMarker(bool cut, const std::vector<std::string>& members);
// The rescued object as compact JSON, keys in byte order.
std::string EncodeRecovered(const std::map<std::string, std::string>& object);

std::optional<hookwire::Event> SalvageClaudeEvent(const HookProcess& proc, std::string_view input, bool cut,
                                                  std::string_view platform, std::string_view pid_scope);
std::optional<hookwire::Event> SalvageCursorEvent(const HookProcess& proc, std::string_view input, bool cut,
                                                  std::string_view pid_scope);
std::optional<hookwire::Event> CursorBareMarkerEvent(const HookProcess& proc,
                                                     const std::map<std::string, std::string>* rescued,
                                                     const std::string& note, std::string_view pid_scope);

struct ShipSalvage {
  std::optional<std::string> rebuilt;
  bool tool_input_cut = false;
  std::string note;
};
ShipSalvage SalvageShipRaw(std::string_view input, bool cut);
std::string MarkToolInputCut(std::string_view tool_input);

}  // namespace tovra::hook
