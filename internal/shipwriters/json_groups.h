// The family of writers whose agent keeps Claude-style hook groups in a JSON
// settings file ("hooks" -> event -> [{"matcher", "hooks": [entry]}]):
// CodeBuddy, Qwen Code, Letta Code and Grok CLI. One set of mechanics; each
// member is a table of parameters.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "internal/divergence/own_hook.h"
#include "internal/onboard/result.h"
#include "internal/onboard/settings_json.h"

namespace tovra::shipwriters {

using onboard::JNode;
using onboard::JArray;
using onboard::OnboardResult;
using onboard::JNumber;
using onboard::JObject;

struct JsonMember {
  std::string_view key;
  std::function<std::string(std::string_view home)> settings_path;
  // Whether the agent is installed for the home.
  std::function<bool(std::string_view home)> detect;
  // A missing settings file reads as empty (else it is a read error).
  bool absent_is_empty = true;
  std::string_view matcher;
  std::string_view flags;
  // The entry's "timeout" as written (the member's own unit).
  int timeout = 15;
  // Whether an own group carries the verdict back to the agent.
  std::function<bool(const JNode& group)> group_carries_verdict;
  std::string onboard_note;
  // The coverage note's agent remarks, before the delivery-gap remark.
  std::vector<std::string> remarks;
  // Letta Code's "hooks.disabled": true switches every hook off.
  bool hooks_can_be_disabled = false;
};

// The hook command of this build's agents, which run hook commands with
// /bin/sh: the program path single-quoted (divergence::HookCommandToken), a
// blank and the flags.
std::string ShipHookCommand(std::string_view program, std::string_view flags);
JNode ShipEntry(const JsonMember& m, std::string_view program);
JNode ShipGroup(const JsonMember& m, std::string_view program);
// The group is an object whose "hooks" list holds an entry reaching the
// hook program.
bool GroupReachesTovraHook(const JNode& group);
// Same JSON value, numbers compared by value (15 and 15.0 are equal).
bool SameJSON(const JNode& a, const JNode& b);
bool MergeShipGroups(const JsonMember& m, JObject& doc, std::string_view program, bool upgrade);
onboard::LaneCoverage JsonGroupsCoverage(const JsonMember& m, std::string_view bytes, std::string_view os);
OnboardResult WriteJsonGroups(const JsonMember& m, std::string_view home, std::string_view os, bool dry_run,
                              bool upgrade);

// Entry tests shared by the members' verdict tests.
bool EntryReachesAsCommand(const JObject& entry);
// The command has --enforce and no tail that swallows its exit status.
bool CommandKeepsStatus(std::string_view command);
bool SwallowsStatus(std::string_view line);
// Some object of the group's "hooks" list passes the test.
bool SomeEntry(const JNode& group, const std::function<bool(const JObject& entry)>& test);
// A number's value; false for anything else.
bool NumberValue(const JNode& node, double* out);

// Executable lookup over binarySearchDirs(home, $PATH).
std::vector<std::string> BinarySearchDirs(std::string_view home, std::string_view path_value);
bool FindProgram(std::string_view home, const std::vector<std::string_view>& names);
// The agent's folder from an override variable (trimmed), else home/default.
std::string ConfigDirFromEnv(std::string_view var, std::string_view home, std::string_view fallback);
// The variable's value without surrounding white space; empty when unset.
std::string TrimmedEnv(std::string_view var);

// True when s holds nothing but the ASCII blanks.
bool Blank(std::string_view s);

// Marks r detected; false, with r's unlit note, when the agent's ship path
// is not lit on os.
bool DetectedAndLit(OnboardResult& r, std::string_view key, std::string_view os);

// The settings file at r.path into old (a missing file reads as empty when
// absent_is_empty): false, with r failed and its "read error" note, when it
// cannot be read.
bool ReadSettings(OnboardResult& r, std::string& old, bool absent_is_empty = true);

// A JSON settings document as an object: an empty one for a blank file; a
// document that is not one JSON object is an error.
Result<JObject> DecodeSettingsObject(std::string_view bytes);

// When r.changed and not dry_run, next written over old with a backup. The
// text then in force: next when it was written or nothing changed, old on a
// dry run or a write error (which marks r failed and unchanged, with its
// note).
std::string WriteChanged(OnboardResult& r, const std::string& old, std::string next, bool dry_run);

// A changed document encoded and, unless dry_run, written over old with a
// backup: the text then in force (old when nothing was written). An encode
// or write error marks r failed and unchanged, with its note.
std::string EncodeAndWrite(OnboardResult& r, const std::string& old, JObject doc, bool dry_run);

}  // namespace tovra::shipwriters
