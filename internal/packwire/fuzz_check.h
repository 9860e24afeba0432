// The property every body must keep, shared by the DecodePack fuzz target
// and its replay test: decoding returns (no crash, no hang), a refusal
// begins "packwire: ", an accepted pack decodes the same way twice and has
// the schema, and the predicates over it return. Returns "" when the
// property holds, else what broke.
#pragma once

#include <string>
#include <string_view>

#include "internal/packwire/argv_eval.h"
#include "internal/packwire/decode.h"
#include "internal/packwire/hosts.h"
#include "internal/packwire/needle.h"
#include "internal/packwire/script_file.h"
#include "internal/packwire/selftest.h"
#include "internal/packwire/strict_keys.h"
#include "internal/packwire/tiers.h"
#include "internal/shellwords/parse.h"

namespace tovra::packwire {

inline std::string CheckDecodeProperty(std::string_view body) {
  (void)CheckStrictKeys(body);
  auto pack = DecodePack(body);
  if (!pack) {
    if (!pack.error().Text().starts_with("packwire: ")) return "refusal without the prefix: " + pack.error().Text();
    return "";
  }
  if (pack->schema != kSchema) return "accepted another schema";
  auto again = DecodePack(body);
  if (!again || !(*again == *pack)) return "a second decode differs";
  (void)IsTier1Body(body, *pack);
  (void)MixedKindRules(*pack);
  (void)pack->ContainerOrDefault();
  const SelfTestResult st = SelfTest(*pack);
  if (st.rules != static_cast<int>(pack->rules.size())) return "self-test miscounts the rules";
  if (st.dead.size() > 21 || st.blind.size() > 21 || st.kernel.refused.size() > 21) return "a self-test list is not cut";
  (void)st.GetVerdict();
  (void)st.ToJSON();
  return "";
}

// Host finding and the judgements that read a command, over one command
// and a pack: they return (no crash, no hang), and the hosts are distinct,
// non-empty, lower-case and without a trailing dot.
inline std::string CheckCommandProperty(std::string_view command, const Pack& pack) {
  const std::vector<std::string> hosts = ReadHosts(command);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const std::string& h = hosts[i];
    if (h.empty() || h.back() == '.') return "a host is empty or ends in a dot: " + h;
    if (LowerText(h) != h) return "a host is not lower-case: " + h;
    for (std::size_t j = 0; j < i; ++j) {
      if (hosts[j] == h) return "a host comes twice: " + h;
    }
  }
  Event e;
  e.tool_name = "Bash";
  e.declared_command = std::string(command);
  const shellwords::Result words = shellwords::Parse(command);
  e.command_words = words.words;
  e.shell_opaque = words.opaque;
  e.command_words_status = words.status;
  const Time now{};
  (void)Evaluate(pack, e, now);
  for (const Rule& r : pack.rules) (void)Needle(r.match, e);
  std::vector<std::string> argv;
  if (!words.words.empty()) {
    argv.push_back(words.words[0].prog);
    argv.insert(argv.end(), words.words[0].argv.begin(), words.words[0].argv.end());
  }
  (void)EvaluateArgvWithIdentity(argv, "Bash", now, pack, {});
  ScriptFile body{"s.sh", std::string(command), words.words, words.opaque, words.status};
  (void)EvaluateScriptFile(now, pack, e, body);
  return "";
}

}  // namespace tovra::packwire
