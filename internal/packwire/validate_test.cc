// The validation passes as DecodePack runs them: each case is a pack body and
// the one refusal it must give (or none).
#include "internal/packwire/validate.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/crypto/hex.h"
#include "internal/packwire/container.h"
#include "internal/packwire/decode.h"
#include "internal/packwire/word_validate.h"

namespace tovra::packwire {
namespace {

std::string Rules(const std::string& rules) { return R"({"schema":"tovra.pack.v1","rules":[)" + rules + "]}"; }
std::string Container(const std::string& members) {
  return R"({"schema":"tovra.pack.v1","container":{)" + members + "}}";
}
std::string Repeat(const std::string& item, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out;
}

struct Case {
  std::string name;
  std::string body;
  std::vector<std::string> want;  // each must appear in the refusal; empty accepts
  std::vector<std::string> absent = {};  // texts the refusal must not hold
};

// A wanted text that begins with the refusal's prefix is either the first
// problem or one joined later by "; ".
bool Holds(const std::string& text, const std::string& want) {
  for (std::string_view prefix : {"packwire: container section: ", "packwire: "}) {
    if (!want.starts_with(prefix)) continue;
    return text.starts_with(want) || text.find("; " + want.substr(prefix.size())) != std::string::npos;
  }
  return text.find(want) != std::string::npos;
}

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto got = DecodePack(c.body);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << (got ? "" : got.error().Text());
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    const std::string& text = got.error().Text();
    EXPECT_TRUE(text.starts_with("packwire: ")) << c.name << ": " << text;
    for (const std::string& w : c.want) EXPECT_TRUE(Holds(text, w)) << c.name << ":\n" << text << "\nwant: " << w;
    for (const std::string& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << c.name << ":\n" << text;
  }
}

TEST(ValidateRuleOrigins, OnePartnerInOneMode) {
  RunCases({
      {"two partners",
       Rules(R"({"id":"a","origin":"partner:x","mode":"shadow"},{"id":"b","origin":"partner:y","mode":"shadow"})"),
       {"packwire: rule origin and mode must come together: rule \"b\" disagrees with \"partner:x\"/\"shadow\""}},
      {"one partner in two modes",
       Rules(R"({"id":"a","origin":"partner:x","mode":"shadow"},{"id":"b","origin":"partner:x","mode":"enforce"})"),
       {"rule \"b\" disagrees with \"partner:x\"/\"shadow\""}},
      {"an upper-case slug", Rules(R"({"id":"a","origin":"partner:Acme","mode":"shadow"})"),
       {"packwire: rule origin and mode must come together: rule \"a\" origin \"partner:Acme\" is not partner:<slug>"}},
      {"no slug", Rules(R"({"id":"a","origin":"partner:","mode":"shadow"})"), {"origin \"partner:\" is not partner:<slug>"}},
      {"a mode without an origin", Rules(R"({"id":"a","mode":"shadow"})"),
       {"packwire: rule origin and mode must come together: rule \"a\""}},
      {"another mode", Rules(R"({"id":"a","origin":"partner:x","mode":"audit"})"), {"rule \"a\" mode \"audit\""}},
      {"one partner, one mode, beside own rules",
       Rules(R"({"id":"a","origin":"partner:x-1","mode":"enforce"},{"id":"own"},{"id":"b","origin":"partner:x-1","mode":"enforce"})"),
       {}},
  });
  auto st = ValidateRuleOrigins(*DecodePack(Rules(R"({"id":"own"})")));
  EXPECT_TRUE(st.has_value());
  Pack p;
  p.rules.push_back(Rule{.id = "a", .mode = "shadow"});
  auto bad = ValidateRuleOrigins(p);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), kErrOriginModeTogether));
}

TEST(ValidateOSActionFields, GrantsTiersAndExclusions) {
  RunCases({
      {"grants_also naming an absent rule", Rules(R"({"id":"a","grants_also":["z"]})"),
       {"packwire: rule \"a\": grants_also names \"z\", which is not in this pack"}},
      {"grants_also naming a would_block rule",
       Rules(R"({"id":"a","grants_also":["b"]},{"id":"b","disposition":"would_block"})"),
       {"rule \"a\": grants_also names \"b\", which is not would_ask"}},
      {"grants_also naming a granting rule",
       Rules(R"({"id":"a","grants_also":["b"]},{"id":"b","disposition":"would_ask","grants_also":["c"]},{"id":"c","disposition":"would_ask"})"),
       {"rule \"a\": grants_also names \"b\", which itself carries grants_also"}},
      {"a would_ask rule naming itself", Rules(R"({"id":"a","disposition":"would_ask","grants_also":["a"]})"),
       {"rule \"a\": grants_also names \"a\", which itself carries grants_also"}},
      {"one step to a would_ask rule",
       Rules(R"({"id":"a","disposition":"would_block","grants_also":["b"]},{"id":"b","disposition":"would_ask"})"), {}},
      {"an exclusion without a reason",
       R"({"schema":"tovra.pack.v1","identification":{"exclude":[{"team_id":"T","reason":"ok"},{"path":"/x"}]}})",
       {"packwire: identification.exclude[1]: an exclusion with no reason"},
       {"exclude[0]"}},
  });
}

TEST(ValidateV3Fields, ToolTypes) {
  RunCases({
      {"only file beside command_words",
       Rules(R"({"id":"a","match":{"tool_types":["file"],"command_words":[{"programs":["curl"]}]}})"),
       {"packwire: rule \"a\": tool_types: contradictory_selector: [file] excludes \"cli\", which command_words "
        "implies (pipeline too)"}},
      {"a type outside the set", Rules(R"({"id":"a","match":{"tool_types":["gui","cli"]}})"),
       {"packwire: rule \"a\": tool_types: \"gui\" is outside the closed set [cli file mcp web]"}},
      {"only unclassified", Rules(R"({"id":"a","match":{"tool_types":["unclassified"]}})"), {}},
      {"cli beside a pipeline", Rules(R"({"id":"a","match":{"tool_types":["cli"],"pipeline":[{"programs":["a"]}]}})"), {}},
  });
}

TEST(ValidateV5Fields, UnreadableArgs) {
  RunCases({
      {"upper-case ASK", Rules(R"({"id":"a","unreadable_args":"ASK"})"),
       {"packwire: rules[0] (a): unreadable_args \"ASK\" is not one of [ask record] (absent means \"ask\")"}},
      {"record on would_block", Rules(R"({"id":"x"},{"id":"b","disposition":"would_block","unreadable_args":"record"})"),
       {"packwire: rules[1] (b): unreadable_args \"record\" is not allowed on a would_block rule: an unreadable "
        "argument on a rule that blocks keeps asking (\"ask\", the default); lower the disposition to would_ask or "
        "flagged to record it"}},
      {"record on would_ask", Rules(R"({"id":"b","disposition":"would_ask","unreadable_args":"record"})"), {}},
  });
}

TEST(ValidateV6Fields, IdentitiesAndArgvTokens) {
  const std::string p = "packwire: rules[0] (a): ";
  const std::string zeros(40, '0');
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
  RunCases({
      {"cdhash with platform", Rules(R"({"id":"a","match":{"exec_binaries":["x"],"exec_identities":[{"cdhash":"abc","platform":true}]}})"),
       {p + "exec_identities[0]: cdhash stands alone: an entry is exactly one of {signing_id, team_id}, {signing_id, "
            "platform: true} or {cdhash}"}},
      {"an upper-case cdhash", Rules(R"({"id":"a","match":{"exec_identities":[{"cdhash":")" + upper + R"("}]}})"),
       {p + "exec_identities[0]: cdhash \"" + upper + "\" is not 40 lowercase hex characters"}},
      {"a cdhash of zeros", Rules(R"({"id":"a","match":{"exec_identities":[{"cdhash":")" + zeros + R"("}]}})"),
       {"exec_identities[0]: cdhash of all zeros is what the kernel reports for a binary with no code directory; "
        "it is not an identity and never a pin"}},
      {"platform without a signing id", Rules(R"({"id":"a","match":{"exec_identities":[{"platform":true}]}})"),
       {"exec_identities[0]: platform: true needs a signing_id: a platform binary is named by its signing identifier"}},
      {"platform with a team", Rules(R"({"id":"a","match":{"exec_identities":[{"signing_id":"s","team_id":"T","platform":true}]}})"),
       {"exec_identities[0]: platform: true and team_id are two shapes: a platform binary carries no team, so drop one"}},
      {"a signing id alone", Rules(R"({"id":"a","match":{"exec_identities":[{"signing_id":"s"}]}})"),
       {"exec_identities[0]: signing_id alone never matches: add the team_id, or platform: true for an Apple binary"}},
      {"an empty identity", Rules(R"({"id":"a","match":{"exec_identities":[{}]}})"),
       {"exec_identities[0]: an empty identity: one of {signing_id, team_id}, {signing_id, platform: true} or "
        "{cdhash} is required"}},
      {"a team id alone", Rules(R"({"id":"a","match":{"exec_identities":[{"team_id":"T"}]}})"),
       {"exec_identities[0]: team_id alone never matches: add the signing_id"}},
      {"a long signing id and a NUL in the team",
       Rules(R"({"id":"a","match":{"exec_identities":[{"signing_id":")" + std::string(257, 's') +
             R"(","team_id":"T\u0000"}]}})"),
       {p + "exec_identities[0]: signing_id or team_id is longer than 256 bytes",
        p + "exec_identities[0]: signing_id or team_id carries a NUL"}},
      {"33 identities",
       Rules(R"({"id":"a","match":{"exec_identities":[)" + Repeat(R"({"signing_id":"s"})", 33) + "]}}"),
       {p + "exec_identities has 33 entries, max 32", "exec_identities[32]: signing_id alone never matches"}},
      {"identities beside paths and arguments",
       Rules(R"({"id":"a","match":{"path_prefixes":["/x"],"arg_contains":["y"],"exec_identities":[{"signing_id":"s","team_id":"T"}]}})"),
       {p + "exec_identities cannot ride with path_prefixes: the identity binds the exec lane and is skipped on the "
            "hook lane, where path_prefixes alone would fire the rule; split it into two rules; " + p.substr(10) +
            "exec_identities cannot ride with arg_contains"}},
      {"identities beside tools without command words",
       Rules(R"({"id":"a","match":{"tools":["Bash"],"command_contains":["x"],"exec_identities":[{"signing_id":"s","team_id":"T"}]}})"),
       {p + "exec_identities beside tools, command_contains without command_words: on the hook lane the identity is "
            "skipped and tools, command_contains alone would fire the rule on every call; add command_words, or "
            "drop tools, command_contains for an exec-lane-only rule"}},
      {"identities beside tools with command words",
       Rules(R"({"id":"a","match":{"tools":["Bash"],"command_words":[{"programs":["sh"]}],"exec_identities":[{"signing_id":"s","team_id":"T"}]}})"),
       {}},
      {"an explicitly empty identity list", Rules(R"({"id":"a","match":{"exec_identities":[]}})"),
       {p + "exec_identities is empty"}},
      {"an explicitly empty token list", Rules(R"({"id":"a","match":{"exec_argv_tokens":[]}})"),
       {p + "exec_argv_tokens is empty"}},
      {"absent or null lists", Rules(R"({"id":"a","match":{"exec_identities":null}})"), {}},
      {"tokens without a program", Rules(R"({"id":"a","match":{"exec_argv_tokens":["-c"]}})"),
       {p + "exec_argv_tokens without exec_binaries or exec_identities would match every interpreter"}},
      {"token problems",
       Rules(R"({"id":"a","match":{"exec_binaries":["sh"],"exec_argv_tokens":["a**","",")" + std::string(257, 't') +
             R"(","[x]"]}})"),
       {p + "exec_argv_tokens[0] \"a**\": `**` is not in the glob language (a glob never crosses a token boundary)",
        p + "exec_argv_tokens[1] is empty or carries a NUL", p + "exec_argv_tokens[2] is 257 bytes, max 256",
        p + "exec_argv_tokens[3] \"[x]\": character classes are not in the glob language"}},
      {"65 tokens",
       Rules(R"({"id":"a","match":{"exec_binaries":["sh"],"exec_argv_tokens":[)" + Repeat(R"("-c")", 65) + "]}}"),
       {p + "exec_argv_tokens has 65 entries, max 64"}},
  });
}

TEST(ValidateWords, ClauseChecks) {
  const std::string c = "packwire: rule \"r1\": command_words[0]: ";
  auto Words = [](const std::string& clause) {
    return Rules(R"({"id":"r1","match":{"command_words":[)" + clause + "]}}");
  };
  RunCases({
      {"no programs", Words(R"({"args_any":["-x"]})"), {c + "empty_matcher: programs is required"}},
      {"accepted program patterns", Words(R"({"programs":["curl","*","py?hon","a\\*b"]})"), {}},
      {"not basenames", Words(R"({"programs":["/bin/sh"," sh","sh ",".","..","bin\\sh"]})"),
       {c + "program \"/bin/sh\" is not a basename", c + "program \" sh\" is not a basename",
        c + "program \"sh \" is not a basename", c + "program \".\" is not a basename",
        c + "program \"..\" is not a basename", c + "program \"bin\\\\sh\" is not a basename"}},
      {"two stars", Words(R"({"programs":["a**"]})"),
       {c + "bad_glob: program \"a**\": `**` is not in the glob language (a glob never crosses a token boundary)"}},
      {"an escaped star after a star", Words(R"({"programs":["a*\\*"]})"), {}},
      {"a class", Words(R"({"programs":["[ab]"]})"),
       {c + "bad_glob: program \"[ab]\": character classes are not in the glob language"}},
      {"lone brackets", Words(R"({"programs":["a[","b]"]})"), {}},
      {"an empty args_any", Words(R"({"programs":["x"],"args_any":[]})"), {c + "empty_matcher: args_any is empty"}},
      {"args entries", Words(R"({"programs":["x"],"args_all":["",")" + std::string(257, 'a') + R"("],"args_seq":["a**"]})"),
       {c + "empty_matcher: args_all entry \"\" is empty or carries a NUL",
        c + "too_large: args_all entry is 257 bytes, max 256",
        c + "bad_glob: args_seq entry \"a**\": `**` is not in the glob language"}},
      {"65 programs", Words(R"({"programs":[)" + Repeat(R"("x")", 65) + "]}"),
       {c + "too_large: programs has 65 entries, max 64"}},
      {"bad options",
       Words(R"({"programs":["curl"],"arg_binds":[{"option":"-d","values":["x"]},{"option":"--data=x","values":["x"]},{"option":"--da*","values":["x"]}]})"),
       {c + "arg_binds[0]: bad_glob: option \"-d\" is not a literal --option (no glob, no '=', no space; short "
            "options are never bound)",
        c + "arg_binds[1]: bad_glob: option \"--data=x\"", c + "arg_binds[2]: bad_glob: option \"--da*\""}},
      {"a bind without values", Words(R"({"programs":["curl"],"arg_binds":[{"option":"--data"}]})"),
       {c + "arg_binds[0]: empty_matcher: values is empty"}},
      {"empty bind lists", Words(R"({"programs":["curl"],"arg_binds":[],"env_binds":[]})"),
       {c + "empty_matcher: arg_binds is empty", c + "empty_matcher: env_binds is empty"}},
      {"env names",
       Words(R"({"programs":["x"],"env_binds":[{"name":"","values":["v"]},{"name":"A=B","values":["v"]},{"name":"A**","values":["v"]}]})"),
       {c + "env_binds[0]: empty_matcher: name is required",
        c + "env_binds[1]: bad_glob: name \"A=B\" is not a variable-name glob",
        c + "env_binds[2]: bad_glob: name \"A**\": `**` is not in the glob language"}},
      {"65 binds and values",
       Words(R"({"programs":["x"],"arg_binds":[)" + Repeat(R"({"option":"--o","values":["v"]})", 64) +
             R"(],"env_binds":[{"name":"N","values":[)" + Repeat(R"("v")", 65) + "]}]}"),
       {c + "too_large: 65 binds, max 64", c + "env_binds[0]: too_large: values has 65 entries, max 64"}},
      {"a vacuous exclusion", Words(R"({"programs":["*"],"args_none":["-x"]})"),
       {c + "vacuous_exclusion: args_none needs a positive match (a named program, or an "
            "args_any/args_all/args_seq/bind)"}},
      {"an exclusion beside args_any", Words(R"({"programs":["*"],"args_any":["-y"],"args_none":["-x"]})"), {}},
      {"args_none excluding everything", Words(R"({"programs":["curl"],"args_none":["*"]})"),
       {c + "vacuous_exclusion: args_none \"*\" excludes every argument"}},
      {"a required literal excluded",
       Words(R"({"programs":["curl"],"args_all":["--insecure"],"args_none":["--in*"]})"),
       {c + "contradictory_selector: \"--insecure\" is required and excluded by args_none"}},
      {"a required glob is not compared", Words(R"({"programs":["curl"],"args_all":["--in*"],"args_none":["--in*"]})"), {}},
  });
}

TEST(ValidateWords, RuleChecks) {
  const std::string l = "packwire: rule \"r\": ";
  RunCases({
      {"33 clauses once, with every clause's problems",
       Rules(R"({"id":"r","match":{"command_words":[)" + Repeat(R"({"args_any":["x"]})", 33) + "]}}"),
       {l + "command_words[32]: empty_matcher: programs is required", "; " + l.substr(10) +
            "command_words: too_large: 33 clauses, max 32"}},
      {"9 stages", Rules(R"({"id":"r","match":{"pipeline":[)" + Repeat(R"({"programs":["a"]})", 9) + "]}}"),
       {l + "pipeline: too_large: 9 stages, max 8"}},
      {"an empty pipeline", Rules(R"({"id":"r","match":{"pipeline":[]}})"),
       {l + "pipeline: empty_matcher: an empty pipeline matches nothing"}},
      {"a stage without programs", Rules(R"({"id":"r","match":{"pipeline":[{"programs":["a"]},{}]}})"),
       {l + "pipeline[1]: empty_matcher: programs is required"}},
      {"unclassified beside command_contains", Rules(R"({"id":"r","match":{"tool_types":["unclassified"],"command_contains":["x"]}})"), {}},
      {"unclassified beside path_prefixes",
       Rules(R"({"id":"r","match":{"tool_types":["unclassified"],"path_prefixes":["/x"]}})"),
       {l + "tool_types: contradictory_selector: unclassified events carry no command, path or URL, so a "
            "command_words, pipeline, path or url_host matcher can never meet one"}},
  });
}

TEST(ValidateWords, APackBuiltInCodeIsCheckedAsADecodedOne) {
  Pack p;
  p.rules.push_back(Rule{.id = "r", .match = Match{.pipeline = std::vector<WordPattern>(9, WordPattern{.programs = {"a"}})}});
  p.rules[0].match.pipeline[3].programs.clear();
  EXPECT_EQ(ValidateV4Fields(p), (std::vector<std::string>{"rule \"r\": pipeline: too_large: 9 stages, max 8",
                                                          "rule \"r\": pipeline[3]: empty_matcher: programs is required"}));
}

TEST(ValidateContainerSection, FieldsAndDefaults) {
  const std::string k = "packwire: container section: ";
  const std::string host253 = "*." + std::string(247, 'a') + ".com";
  ASSERT_EQ(host253.size(), 253u);
  const std::string canonical = crypto::Base64Encode(std::string(32, '\0'));
  std::string padded_bits = canonical;
  padded_bits[42] = 'B';  // a bit in the padding
  const std::string uuid = "0123abcd-0123-4567-89ab-0123456789ab";
  const std::string all4 = R"("egress_mode":"observe","workload_id":")" + uuid + R"(","workload_name":"web-1","settings_revision":3,"base_version_id":")" + uuid + R"(")";
  RunCases({
      {"no egress mode", Container(""), {k + "egress_mode is \"\", want \"observe\" or \"allowlist\""}},
      {"budgets 30 and 3600", Container(R"("egress_mode":"observe","hold_budget_seconds":30)"), {}},
      {"budget 3600", Container(R"("egress_mode":"allowlist","hold_budget_seconds":3600)"), {}},
      {"budget 29", Container(R"("egress_mode":"observe","hold_budget_seconds":29)"), {k + "hold_budget_seconds 29 is outside 30-3600"}},
      {"budget 3601", Container(R"("egress_mode":"observe","hold_budget_seconds":3601)"), {k + "hold_budget_seconds 3601 is outside 30-3600"}},
      {"hosts",
       Container(R"("egress_mode":"allowlist","egress_allow":[{"host":"*.example.com"},{"host":")" + host253 +
                 R"("},{"host":"*.*.x"},{"host":"a*.x"},{"host":"*."},{"host":"x)" + host253 +
                 R"("},{"host":"ex\u00e4mple.com"},{"host":""}])"),
       {k + "egress_allow[2].host \"*.*.x\" is not a host name or a leading-\"*.\" wildcard",
        "egress_allow[3].host \"a*.x\"", "egress_allow[4].host \"*.\"", "egress_allow[5].host \"x*.",
        "egress_allow[6].host \"exämple.com\"", "egress_allow[7].host \"\""},
       {"egress_allow[0]", "egress_allow[1]"}},
      {"ports", Container(R"("egress_mode":"allowlist","egress_allow":[{"host":"a","ports":[1,65535]},{"host":"b","ports":[0,443,65536]}])"),
       {k + "egress_allow[1] port 0 is outside 1-65535; egress_allow[1] port 65536 is outside 1-65535"}},
      {"a canonical key", Container(R"("egress_mode":"observe","approval_decision_pubkey":")" + canonical + R"(")"), {}},
      {"padding bits set", Container(R"("egress_mode":"observe","approval_decision_pubkey":")" + padded_bits + R"(")"),
       {k + "approval_decision_pubkey is not canonical base64 (non-zero padding bits)"}},
      {"31 bytes", Container(R"("egress_mode":"observe","approval_decision_pubkey":")" + crypto::Base64Encode(std::string(31, 'k')) + R"(")"),
       {k + "approval_decision_pubkey is not a base64 Ed25519 public key (32 bytes)"}},
      {"33 bytes", Container(R"("egress_mode":"observe","approval_decision_pubkey":")" + crypto::Base64Encode(std::string(33, 'k')) + R"(")"),
       {k + "approval_decision_pubkey is not a base64 Ed25519 public key (32 bytes)"}},
      {"the workload fields together", Container(all4), {}},
      {"only a malformed workload id", Container(R"("egress_mode":"observe","workload_id":"ABC")"),
       {k + "workload_id, workload_name, settings_revision and base_version_id are set together or not at all; "
            "workload_id \"ABC\" is not a lowercase hyphenated UUID"}},
      {"a negative revision alone", Container(R"("egress_mode":"observe","settings_revision":-1)"),
       {"are set together or not at all; settings_revision -1 is below 1"}},
      {"a negative revision with the others",
       Container(R"("egress_mode":"observe","workload_id":")" + uuid + R"(","workload_name":"web","settings_revision":-2,"base_version_id":")" + uuid + R"(")"),
       {k + "settings_revision -2 is below 1"}, {"together"}},
      {"revision 0 with the other three",
       Container(R"("egress_mode":"observe","workload_id":")" + uuid + R"(","workload_name":"web","base_version_id":")" + uuid + R"(")"),
       {k + "workload_id, workload_name, settings_revision and base_version_id are set together or not at all"}},
      {"a bad name and base id",
       Container(R"("egress_mode":"observe","workload_id":")" + uuid + R"(","workload_name":"Web","settings_revision":1,"base_version_id":"x")"),
       {k + "base_version_id \"x\" is not a lowercase hyphenated UUID; workload_name \"Web\" does not match "
            "^[a-z0-9][a-z0-9-]{1,62}$"}},
      {"private networks", Container(R"("egress_mode":"observe","private_networks":"deny")"),
       {k + "private_networks is \"deny\", want \"allow\" or \"restrict\""}},
      {"private CIDRs",
       Container(R"("egress_mode":"observe","private_networks":"restrict","private_cidrs":["10.1.0.0/16","8.8.8.0/24","169.254.0.0/24","100.100.100.0/24","10.0.0.0/4","nonsense","fd12::/16","fd00:ec2::/32"])"),
       {k + "private_cidrs[1] \"8.8.8.0/24\" is not inside a private range; private_cidrs cannot add public address space; "
            "private_cidrs[2] \"169.254.0.0/24\" overlaps the always-refused range 169.254.0.0/16; "
            "private_cidrs[3] \"100.100.100.0/24\" covers the always-refused metadata address 100.100.100.200; "
            "private_cidrs[4] \"10.0.0.0/4\" is not inside a private range; private_cidrs cannot add public address space; "
            "private_cidrs[5] \"nonsense\" is not a CIDR prefix; "
            "private_cidrs[7] \"fd00:ec2::/32\" covers the always-refused metadata address fd00:ec2::254"},
       {"private_cidrs[0]", "private_cidrs[6]"}},
      {"33 entries", Container(R"("egress_mode":"observe","private_cidrs":[)" + Repeat(R"("10.1.0.0/16")", 33) + "]"),
       {k + "private_cidrs has 33 entries, max 32"}, {"private_cidrs["}},
  });
}

TEST(ContainerOrDefault, DefaultsAndTheBudget) {
  Pack none;
  ContainerSection d = none.ContainerOrDefault();
  EXPECT_EQ(d.egress_mode, "observe");
  EXPECT_EQ(d.hold_budget_seconds, 600);
  EXPECT_TRUE(d.egress_allow.empty());
  EXPECT_TRUE(d.workload_id.empty());

  auto zero = DecodePack(Container(R"("egress_mode":"allowlist","hold_budget_seconds":0,"private_networks":"allow")"));
  ASSERT_TRUE(zero.has_value()) << zero.error().Text();
  EXPECT_EQ(zero->ContainerOrDefault().hold_budget_seconds, 600);
  EXPECT_EQ(zero->ContainerOrDefault().egress_mode, "allowlist");
  EXPECT_EQ(zero->container->hold_budget_seconds, 0);  // the decoded section keeps what was written
  auto set = DecodePack(Container(R"("egress_mode":"observe","hold_budget_seconds":45)"));
  EXPECT_EQ(set->ContainerOrDefault().hold_budget_seconds, 45);
}

}  // namespace
}  // namespace tovra::packwire
