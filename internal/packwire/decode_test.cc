#include "internal/packwire/decode.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/errors.h"
#include "internal/packwire/strict_keys.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::packwire {
namespace {

// A pack body with the right schema and the given members after it.
std::string Body(const std::string& members) {
  return R"({"schema":"tovra.pack.v1")" + (members.empty() ? std::string() : "," + members) + "}";
}

struct Case {
  std::string name;
  std::string body;
  std::string want;  // "" accepts; otherwise the error text starts with it
};

TEST(DecodePack, AcceptsOrRefusesWithTheFirstProblem) {
  const std::string kDup = "packwire: duplicate key ";
  const std::vector<Case> cases = {
      {"minimal pack", Body(""), ""},
      {"invalid UTF-8 inside a string value", Body("\"title\":\"a\xff" "b\""),
       "packwire: body is not valid UTF-8 — invalid bytes decode to U+FFFD"},
      {"invalid UTF-8 in a key", "{\"sch\xc3" "ema\":1}", "packwire: body is not valid UTF-8"},
      {"rules twice at the top", Body(R"("rules":[],"rules":[])"), kDup + "\"rules\" in one object"},
      {"a key once in each sibling rule",
       Body(R"("rules":[{"id":"a","match":{"tools":["x"]}},{"id":"b","match":{"tools":["y"]}}])"), ""},
      {"a key twice inside one match", Body(R"("rules":[{"id":"a","match":{"tools":["x"],"tools":["y"]}}])"),
       kDup + "\"tools\" in one object"},
      {"a key twice inside a clause",
       Body(R"("rules":[{"id":"a","match":{"command_words":[{"programs":["x"],"programs":["y"]}]}}])"),
       kDup + "\"programs\""},
      {"an escaped spelling of a key given plainly", Body(R"("\u0074enant_id":"a","tenant_id":"b")"),
       kDup + "\"tenant_id\""},
      {"Schema", R"({"Schema":"tovra.pack.v1"})",
       "packwire: key \"Schema\" differs from the field \"schema\" only by case — "},
      {"TOOLS in a match", Body(R"("rules":[{"id":"a","match":{"TOOLS":["x"]}}])"),
       "packwire: key \"TOOLS\" differs from the field \"tools\" only by case"},
      {"Host at the top", Body(R"("Host":"x")"), "packwire: key \"Host\" differs from the field \"host\" only by case"},
      {"the long s folds to s", Body("\"\xc5\xbf" "erial\":1"),
       "packwire: key \"\xc5\xbf" "erial\" differs from the field \"serial\" only by case"},
      {"the dotless i does not fold to i", Body("\"\xc4\xb1" "d\":1"), "packwire: decode pack: unknown_key: "},
      {"unknown key at the top", Body(R"("colour":"red")"),
       "packwire: decode pack: unknown_key: json: unknown field \"colour\" in Pack"},
      {"unknown key inside match", Body(R"("rules":[{"id":"a","match":{"hosts":["x"]}}])"),
       "packwire: decode pack: unknown_key: json: unknown field \"hosts\" in Pack.rules[0].match"},
      {"a second value after the pack", Body("") + " {}",
       "packwire: trailing content after pack object — a pack is exactly one JSON value"},
      {"a lone closing brace after the pack", Body("") + "}", "packwire: trailing content after pack object"},
      {"a lone closing bracket after the pack", Body("") + "\n]", "packwire: trailing content after pack object"},
      {"trailing spaces and line breaks", Body("") + " \r\n\t \n", ""},
      {"another schema version", R"({"schema":"tovra.pack.v2","serial":3})",
       "packwire: pack schema \"tovra.pack.v2\" is not \"tovra.pack.v1\" — refusing a pack this endpoint cannot fully "
       "interpret"},
      {"no schema", R"({"serial":3})", "packwire: pack schema \"\" is not \"tovra.pack.v1\""},
      {"serial 7.0", Body(R"("serial":7.0)"),
       "packwire: decode pack: json: cannot decode number 7.0 into the field Pack.serial of type integer"},
      {"serial as text", Body(R"("serial":"7")"),
       "packwire: decode pack: json: cannot decode string into the field Pack.serial of type integer"},
      {"serial beyond 64 bits", Body(R"("serial":9223372036854775808)"),
       "packwire: decode pack: json: cannot decode number 9223372036854775808 into the field Pack.serial"},
      {"serial at the 64-bit limit", Body(R"("serial":9223372036854775807)"), ""},
      {"a port given as text", Body(R"("container":{"egress_mode":"observe","egress_allow":[{"host":"a","ports":["80"]}]})"),
       "packwire: decode pack: json: cannot decode string into the field Pack.container.egress_allow[0].ports[0]"},
      {"a title given as a number", Body(R"("rules":[{"id":"a","title":5}])"),
       "packwire: decode pack: json: cannot decode number 5 into the field Pack.rules[0].title of type string"},
      {"rules absent", Body(""), ""},
      {"rules null", Body(R"("rules":null)"), ""},
      {"rules empty", Body(R"("rules":[])"), ""},
      {"rules as an object", Body(R"("rules":{})"),
       "packwire: decode pack: json: cannot decode object into the field Pack.rules of type list of Rule records"},
      {"an unclosed object passes the strict pass", R"({"schema":"tovra.pack.v1","rules":[)",
       "packwire: decode pack: unexpected end of JSON input"},
      {"a malformed body", R"({"schema" "tovra.pack.v1"})", "packwire: decode pack: invalid character"},
      {"an empty body", "", "packwire: decode pack: unexpected end of JSON input"},
      {"a top-level array", "[]", "packwire: decode pack: json: cannot decode array into the field Pack"},
      {"a time", Body(R"("issued_at":"2026-01-02T03:04:05Z","not_after":"2026-02-01T00:00:00.5+01:00")"), ""},
      {"an unparsable time", Body(R"("not_after":"tomorrow")"), "packwire: decode pack: Pack.not_after: parsing time"},
      {"a time as a number", Body(R"("issued_at":5)"), "packwire: decode pack: Pack.issued_at: time is not a JSON string"},
      {"an origin without a mode", Body(R"("rules":[{"id":"a","origin":"partner:x"}])"),
       "packwire: rule origin and mode must come together: rule \"a\""},
  };
  for (const Case& c : cases) {
    auto got = DecodePack(c.body);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << (got ? "" : got.error().Text());
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().Text().starts_with(c.want)) << c.name << ": " << got.error().Text();
    }
  }
}

TEST(DecodePack, OnlyTheFirstFailingPassIsReportedWithAllItsProblems) {
  // Each rule has an OS-action problem and a tier-6 problem; only the
  // OS-action pass speaks, for both rules.
  const std::string body = Body(R"("rules":[
    {"id":"r1","match":{"exec_argv_contains":["-c"],"exec_argv_tokens":[]}},
    {"id":"r2","applies_to":["robots"],"match":{"exec_identities":[]}}])");
  auto got = DecodePack(body);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "packwire: rule \"r1\": exec_argv_contains without exec_binaries would match every interpreter; "
            "rule \"r2\": applies_to \"robots\" is outside the closed set [hooked labelled unlabelled]");
}

TEST(DecodePack, DecodesEveryRecord) {
  const std::string body = Body(R"(
    "tenant_id":"org-1","cohort":"c","serial":42,"mode":"enforce","catalog_version":"v9",
    "issued_at":"2026-01-02T03:04:05Z","not_after":"0001-01-01T00:00:00Z",
    "revoked_rule_ids":["old"],
    "rules":[{"id":"net.curl","title":"Curl","disposition":"would_ask","controls":["C1"],
      "applies_to":["hooked"],"unreadable_args":"record",
      "match":{"tools":["Bash"],"command_words":[{"programs":["curl"],"args_any":["-d*"],
        "arg_binds":[{"option":"--data","values":["@*"]}],"env_binds":[{"name":"HTTPS_PROXY","values":["*"]}]}],
        "pipeline":null,"exec_argv_tokens":null}},
      {"id":"ex","disposition":"flagged","match":{"exec_binaries":["/bin/sh"],
        "exec_identities":[{"signing_id":"com.apple.sh","platform":true}],"exec_argv_tokens":["-c"]}}],
    "container":{"egress_mode":"allowlist","egress_allow":[{"host":"*.example.com","ports":[443]}]},
    "identification":{"unlabelled_mode":"m","unlabelled_floor":"flagged","model_hosts":["api.x"],
      "exclude":[{"team_id":"T","reason":"ours"}]})");
  auto got = DecodePack(body);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const Pack& p = *got;
  EXPECT_EQ(p.serial, 42);
  EXPECT_EQ(p.mode, "enforce");
  ASSERT_TRUE(p.issued_at.has_value());
  EXPECT_EQ(textfmt::FormatRFC3339(*p.issued_at), "2026-01-02T03:04:05Z");
  EXPECT_FALSE(p.not_after.has_value());  // the zero time
  ASSERT_EQ(p.rules.size(), 2u);
  const Rule& r = p.rules[0];
  EXPECT_EQ(r.disposition, "would_ask");
  ASSERT_EQ(r.match.command_words.size(), 1u);
  const WordPattern& w = r.match.command_words[0];
  EXPECT_TRUE(w.args_any_present);
  EXPECT_FALSE(w.args_all_present);
  EXPECT_EQ(w.arg_binds[0].option, "--data");
  EXPECT_EQ(w.env_binds[0].name, "HTTPS_PROXY");
  EXPECT_FALSE(r.match.pipeline_present);  // null reads as absent
  EXPECT_FALSE(r.match.exec_argv_tokens_present);
  EXPECT_FALSE(r.Inherited());
  EXPECT_EQ(p.rules[1].match.exec_identities[0].platform, std::optional<bool>(true));
  EXPECT_TRUE(p.rules[1].match.exec_identities_present);
  ASSERT_TRUE(p.container.has_value());
  EXPECT_EQ(p.container->egress_allow[0].ports, std::vector<std::int64_t>{443});
  ASSERT_TRUE(p.identification.has_value());
  EXPECT_EQ(p.identification->exclude[0].reason, "ours");
}

TEST(DecodePack, AMillionOpenBracketsAreRefusedWithTheDepthError) {
  const std::string body(1'000'000, '[');
  auto got = DecodePack(body);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), json::kErrTooDeep));
  EXPECT_TRUE(got.error().Text().starts_with("packwire: decode pack: json: nesting exceeds the limit of 10000"))
      << got.error().Text();
  // At the limit itself the strict pass lets the body through to the decode.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(CheckStrictKeys(deep).has_value());
}

TEST(StrictKeys, KnownNamesComeFromTheRecords) {
  const NameSet& names = KnownPackFieldNames();
  EXPECT_EQ(names.size(), 67u);
  for (const char* n : {"applies_to", "approval_decision_pubkey", "cdhash", "egress_allow", "host", "ports",
                        "private_cidrs", "reason", "values", "workload_name", "option", "exclude"}) {
    EXPECT_TRUE(names.contains(n)) << n;
  }
  EXPECT_EQ(&names, &KnownPackFieldNames());  // built once
}

TEST(StrictKeys, AgainstTheCallersNames) {
  const NameSet names = {"alpha", "beta"};
  EXPECT_TRUE(CheckStrictKeysAgainst(R"({"alpha":1,"gamma":{"alpha":2}})", names).has_value());
  auto st = CheckStrictKeysAgainst(R"({"x":[{"Beta":1}]})", names);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with("packwire: key \"Beta\" differs from the field \"beta\" only by case"));
  // A syntax error ends the pass and accepts: the decode reports it.
  EXPECT_TRUE(CheckStrictKeysAgainst(R"({"alpha":1,,"alpha":2})", names).has_value());
  // Strings that are values are never keys.
  EXPECT_TRUE(CheckStrictKeysAgainst(R"({"a":["alpha","alpha"],"b":"alpha"})", names).has_value());
}

}  // namespace
}  // namespace tovra::packwire
