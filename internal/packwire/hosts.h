// The network hosts an action names: in the string values and keys of a
// tool's JSON input, in a shell command with its arguments, option values
// and network-client operands, in shell code nested inside the command, and
// in the readable part of a command that does not fully parse. Generous by
// design: any dotted name whose last label is letters counts (an operand
// "out.txt" of curl), while IP addresses and single labels count only where
// a URL begins a text. Pure; nothing fails outward, undecidable input only
// gives fewer hosts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/packwire/context.h"

namespace tovra::packwire {

// Lower-case hosts in first-seen order, each once, one trailing "." removed.
std::vector<std::string> ReadHosts(std::string_view text);

// The host collector of ReadHosts.
using HostAdd = std::function<void(std::string_view)>;
// Nested code is read down to this depth.
inline constexpr int kMaxHostDepth = 8;
void ReadCommandHosts(std::string_view command, const HostAdd& add, int depth);

struct HostTextsResult {
  std::vector<std::string> texts;  // the strings of a leading JSON object
  std::string rest;                // what follows it, or the whole text
};
HostTextsResult HostTexts(std::string_view text);

std::vector<std::string> LiteralTokenHosts(std::string_view text);
std::string SchemeHost(std::string_view text);
std::string AuthorityHost(std::string_view text);

// The authority of "//" + text as RFC 3986 reads it: user information
// before "@" and a port after ":" are not part of the host, an IPv6 literal
// is given without its brackets. nullopt for white space, control
// characters, bytes outside the grammar or a port that is not digits.
struct Authority {
  std::string host;
};
std::optional<Authority> ParseAuthority(std::string_view text);

std::string HostRun(std::string_view text);
bool HostLabelsOK(std::string_view name);
std::string HostLikeToken(std::string_view token);
std::vector<std::string> OptionValue(std::string_view token);

struct ProgramOfResult {
  std::string name;  // empty when there is none
  std::vector<std::string> operands;
};
ProgramOfResult ProgramOf(const std::vector<std::string>& argv);

struct Argvs {
  std::vector<std::vector<std::string>> vectors;
  std::string status;  // "parse_failed", "capped" or ""
  bool dynamic = false;
  bool nested = false;
};
Argvs ReadArgvs(std::string_view command);
// ReadArgvs, and for a dynamic command holding "." also the vectors of its
// literal-prefix copy.
Argvs GrammarArgvs(std::string_view command);

// The match context's source of hosts.
class CommandHostSource final : public HostSource {
 public:
  std::vector<std::string> Hosts(std::string_view text, bool is_command) const override;
};

}  // namespace tovra::packwire
