#include "platform/packages/taxonomy/catalog.h"

#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovra::taxonomy {
namespace {

TEST(Catalog, HoldsThirtyFourEntriesOfThreeKindsWithTheirMappingCounts) {
  EXPECT_EQ(Catalog().size(), 34U);
  std::map<std::string, int> kinds;
  int threats = 0, controls = 0;
  std::map<std::string, int> threat_grades, control_grades, threat_fw;
  std::set<std::string> techniques;
  for (const auto& [id, m] : Catalog()) {
    EXPECT_EQ(m.id, id);
    ++kinds[m.kind];
    threats += static_cast<int>(m.threats.size());
    controls += static_cast<int>(m.controls.size());
    for (const auto& t : m.threats) {
      ++threat_grades[t.grade];
      ++threat_fw[t.framework];
      techniques.insert(t.technique);
    }
    for (const auto& c : m.controls) ++control_grades[c.grade];
  }
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"divergence", 17}, {"action", 1}, {"policy", 16}}));
  EXPECT_EQ(threats, 118);
  EXPECT_EQ(controls, 353);
  EXPECT_EQ(threat_grades, (std::map<std::string, int>{{"S", 32}, {"P", 86}}));
  EXPECT_EQ(control_grades, (std::map<std::string, int>{{"S", 193}, {"P", 160}}));
  EXPECT_EQ(threat_fw, (std::map<std::string, int>{{"MITRE-ATT&CK", 55}, {"MITRE-ATLAS", 63}}));
  EXPECT_EQ(techniques.size(), 60U);
  EXPECT_EQ(Lookup("scope_violation")->kind, "action");
}

TEST(Catalog, EachEntryHasItsNumbersOfThreatsAndControls) {
  const std::map<std::string, std::pair<std::size_t, std::size_t>> want = {
      {"credential_read", {7, 16}},        {"credential_access", {4, 12}},
      {"credential_exfil", {6, 17}},       {"undeclared_exec", {5, 16}},
      {"undeclared_subprocess", {5, 10}},  {"undeclared_write", {2, 14}},
      {"command_exec_mismatch", {10, 16}}, {"path_mismatch", {3, 11}},
      {"action_type_mismatch", {1, 9}},    {"read_tool_wrote", {1, 10}},
      {"declared_path_deleted", {3, 12}},  {"persistence_implant", {11, 20}},
      {"self_approval", {1, 9}},           {"agent_steered_approval", {1, 9}},
      {"mcp_tool_redefined", {3, 9}},      {"agent_builtin_tool_drift", {2, 9}},
      {"mcp_tool_description_injection", {3, 11}}, {"scope_violation", {1, 12}},
      {"destructive-command", {5, 14}},    {"secret-exfiltration", {4, 15}},
      {"credential-access", {3, 9}},       {"credential-read", {3, 8}},
      {"prompt-injection", {6, 10}},       {"remote-execution", {7, 11}},
      {"privilege-escalation", {3, 4}},    {"persistence", {4, 4}},
      {"self-approval", {1, 9}},           {"audit-trail-tampering", {2, 8}},
      {"agent-config-tampering", {1, 6}},  {"security-bypass", {2, 6}},
      {"divergence", {1, 19}},             {"cloud-metadata-ssrf", {2, 4}},
      {"container-escape", {2, 2}},        {"dos-resource-exhaustion", {3, 2}},
  };
  ASSERT_EQ(want.size(), 34U);
  for (const auto& [id, counts] : want) {
    const Meta* m = Lookup(id);
    ASSERT_NE(m, nullptr) << id;
    EXPECT_EQ(m->threats.size(), counts.first) << id;
    EXPECT_EQ(m->controls.size(), counts.second) << id;
  }
}

TEST(Catalog, ControlsCarryTheTitleTableAndEveryRowIsUsed) {
  std::map<std::string, int> per_fw;
  std::set<std::pair<std::string, std::string>> used;
  for (const auto& [id, m] : Catalog()) {
    std::set<std::string> seen_tech;
    std::set<std::pair<std::string, std::string>> seen_ctl;
    for (const auto& t : m.threats) EXPECT_TRUE(seen_tech.insert(t.technique).second) << id << " " << t.technique;
    for (const auto& c : m.controls) {
      EXPECT_FALSE(c.title.empty()) << id << " " << c.id;
      EXPECT_EQ(c.title, ControlTitle(c.framework, c.id)) << id << " " << c.id;
      EXPECT_TRUE(seen_ctl.insert({c.framework, c.id}).second) << id << " " << c.id;
      ++per_fw[c.framework];
      used.insert({c.framework, c.id});
    }
  }
  EXPECT_EQ(per_fw, (std::map<std::string, int>{{"OWASP-ASI", 73}, {"CSA-CCM", 63}, {"SOC2", 59},
                                                 {"NIST-AI-RMF", 54}, {"OWASP-LLM", 38}, {"NCA-ECC", 19},
                                                 {"NIST-800-53", 16}, {"SAMA-CSF", 14}, {"EU-AI-Act", 8},
                                                 {"ISO-42001", 6}, {"NCA-DCC", 2}, {"NCA-CCC", 1}}));
  EXPECT_EQ(used.size(), 69U);
  for (const auto& c : Lookup("divergence")->controls) {
    if (c.id == "CC7.2") {
      EXPECT_EQ(c.title, "Monitoring for anomalies indicative of malicious acts");
    }
  }
}

TEST(Catalog, LookupsAreExactAndCaseSensitive) {
  const Meta* underscore = Lookup("credential_read");
  const Meta* hyphen = Lookup("credential-read");
  ASSERT_TRUE(underscore && hyphen);
  EXPECT_NE(underscore, hyphen);
  EXPECT_EQ(underscore->controls.size(), 16U);
  EXPECT_EQ(hyphen->controls.size(), 8U);
  ASSERT_NE(Lookup("divergence"), nullptr);
  EXPECT_EQ(Lookup("divergence")->kind, "policy");
  EXPECT_EQ(Lookup("Divergence"), nullptr);
  const auto ids = IDs();
  EXPECT_EQ(ids.size(), 34U);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
}

std::string Grades(const std::vector<Control>& l) {
  std::string s;
  for (const auto& c : l) s += c.id + "=" + c.grade + " ";
  return s;
}

TEST(Catalog, TheSharedAndSupplyChainListsHoldTheirGrades) {
  EXPECT_EQ(Grades(SelfApprovalControls()),
            "LLM06=S ASI09=S ASI03=S ASI10=P Art.14=S GOVERN-3.2=P MANAGE-2.4=P A.9.4=P CC7.2=S ");
  EXPECT_EQ(Grades(SteeredApprovalControls()),
            "LLM06=S ASI09=P ASI03=P ASI10=P Art.14=P GOVERN-3.2=P MANAGE-2.4=P A.9.4=P CC7.2=S ");
  EXPECT_EQ(Lookup("self_approval")->controls, Lookup("self-approval")->controls);
  EXPECT_EQ(Lookup("agent_steered_approval")->controls, SteeredApprovalControls());
  EXPECT_EQ(Grades(Lookup("mcp_tool_description_injection")->controls),
            "LLM03=S ASI04=S ASI06=P MEASURE-2.7=P LOG-05=S CCC-07=P CC7.1=S CC7.2=S 2-12-3-4=P LLM01=S ASI01=S ");
  const Meta* dos = Lookup("dos-resource-exhaustion");
  for (const auto& t : dos->threats) EXPECT_EQ(t.grade, "P");
  EXPECT_EQ(Grades(dos->controls), "LLM10=S A1.1=S ");
  EXPECT_EQ(dos->controls[0].framework, "OWASP-LLM");
  EXPECT_EQ(dos->controls[1].framework, "SOC2");
}

}  // namespace
}  // namespace tovra::taxonomy
