// The evaluation input (Event) and the match context built from it once per
// evaluation: the lower-cased and normalised texts, paths and hosts the
// matchers compare against, the exec facts, the command words with their
// normalised status and the event's tool types. Pure; safe on any thread.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/packwire/pins.h"
#include "pkg/hookwire/event.h"

namespace tovra::packwire {

// One evaluated action, filled by the caller: a hook tool call, an observed
// exec or a network connection. Fields the matchers never read are carried
// for the callers' records.
struct Event {
  std::string session_id;
  std::string tool_name;
  std::string tool_input;  // raw JSON bytes as the agent sent them
  std::vector<std::string> canonical_paths;
  std::vector<std::string> inferred_paths;
  std::string declared_command;
  std::string cwd;
  std::string home;
  std::string phase;
  std::string user_prompt;
  std::string agent_text;
  std::string exec_path;  // non-empty marks an exec event
  std::string exec_script;
  std::vector<std::string> argv;
  std::string net_host;
  std::int64_t net_port = 0;
  std::int64_t pid = 0;
  std::uint32_t pid_version = 0;
  std::string agent_label;
  std::string agent_tier;
  std::string exec_signing_id;
  std::string exec_team_id;
  bool exec_platform_binary = false;
  std::string exec_cdhash;
  std::vector<hookwire::CommandWord> command_words;
  std::vector<std::string> shell_opaque;
  std::string command_words_status;
};

// Where the hosts an action names come from. The evaluation's default is
// ReadHosts (hosts.h); tests may give their own.
class HostSource {
 public:
  virtual ~HostSource() = default;
  // The lower-cased hosts named in the text (a declared command, or the tool
  // input when there is none). Never fails: undecidable text gives none.
  virtual std::vector<std::string> Hosts(std::string_view text, bool is_command) const = 0;
};
const HostSource& DefaultHostSource();

struct MatchContext {
  std::string tool_name;                  // unchanged
  std::string command_lc;                 // lower(declared command + "\n" + tool input)
  std::vector<std::string> paths_lc;      // NormalizePath of canonical, then inferred paths
  std::string args_lc;                    // lower(tool input)
  std::vector<std::string> url_hosts_lc;  // hosts named by the action
  std::string first_path;                 // first canonical, else first inferred, unchanged
  std::string home_lc;                    // NormalizePath(home) without trailing "/"
  bool is_exec = false;
  std::string exec_path;    // only on an exec event
  std::string exec_script;  // only on an exec event
  std::string argv_joined;  // exec argv after the first, joined by " "
  std::string net_host_lc;  // lower, one trailing "." removed
  ExecIdentityObserved exec_identity;
  std::vector<hookwire::CommandWord> words;  // empty when words_status is "none"
  std::vector<std::string> shell_opaque;     // empty when words_status is "none"
  std::string words_status;                  // NormalizeWordsStatus
  std::vector<std::string> tool_types;       // EventToolTypes
  std::string input_only_lc;                 // InputWithoutCommand
  // The byte pairs that occur in command_lc (args_lc is its tail): a needle
  // holding a pair that does not occur is in neither, found without a
  // search. A pack's many needles mostly miss, so most searches end here.
  std::bitset<65536> command_pairs;

  bool MayHoldInCommand(std::string_view needle_lc) const;
};

MatchContext NewMatchContext(const Event& event, const HostSource& hosts = DefaultHostSource());
// The same, reading the action's hosts only when read_hosts is set: reading
// them parses the command again, and only host and tool-type selectors look
// at them. Without them url_hosts_lc is empty and tool_types lacks "web".
MatchContext NewMatchContext(const Event& event, const HostSource& hosts, bool read_hosts);

// Lower case by Unicode simple mappings, rune by rune; each byte of invalid
// UTF-8 becomes U+FFFD.
std::string LowerText(std::string_view s);

// Backslashes to "/", lower case, then cleaned lexically ("//", ".", ".."
// and a trailing "/" go); a trailing "/" of the input is kept. Empty stays
// empty: "C:\Users\Bob\" gives "c:/users/bob/", "/tmp/./a/../b" "/tmp/b".
std::string NormalizePath(std::string_view p);
// Whether NormalizePath(p) == p: ASCII without capitals or backslashes, and
// no empty, "." or ".." element but the root's and a trailing "/"'s.
bool PathIsNormal(std::string_view p);

// One of "none", "ok", "absent", "capped", "no_program", "parse_failed".
std::string NormalizeWordsStatus(std::string_view declared_command, std::string_view status,
                                 std::span<const hookwire::CommandWord> words, std::span<const std::string> opaque);

// "cli", "file", "mcp", "web" in this order as they apply; "unclassified"
// alone when none does on a tool call; empty for an exec or network event
// with none.
std::vector<std::string> EventToolTypes(std::span<const std::string> hosts, const Event& event);

// "mcp__<server>__<tool>", or "MCP:" and at least one more byte.
bool IsMCPToolName(std::string_view name);

// The lower-cased tool input with every copy of the command taken out: as a
// JSON value, strings equal to the command emptied and the value re-encoded
// (keys sorted, no HTML escaping); when the input is no JSON, the command's
// plain and JSON-escaped forms removed from the raw text.
std::string InputWithoutCommand(std::string_view tool_input, std::string_view command);
std::string RemoveCommandText(std::string_view text, std::string_view command);

}  // namespace tovra::packwire
