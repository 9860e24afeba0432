#include "platform/packages/taxonomy/catalog.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace tovra::taxonomy {
namespace {

// Splits a list of words separated by single spaces.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const auto sp = s.find(' ');
    out.push_back(s.substr(0, sp));
    if (sp == std::string_view::npos) break;
    s.remove_prefix(sp + 1);
  }
  return out;
}

// The threats under one tactic: "T1552.001 S AML.T0055 P ..." (technique,
// grade pairs); an id beginning "AML." is an ATLAS technique.
struct Tactic {
  std::string_view tactic;
  std::string_view pairs;
};

// The controls of one grade: "ASI03 MEASURE-2.4 ..."; each id names its
// framework through the control-title table.
struct Grades {
  std::string_view grade;
  std::string_view ids;
};

std::vector<Threat> Threats(std::initializer_list<Tactic> groups) {
  std::vector<Threat> out;
  for (const auto& g : groups) {
    const auto w = Words(g.pairs);
    for (std::size_t i = 0; i + 1 < w.size(); i += 2) {
      const bool atlas = w[i].starts_with("AML.");
      out.push_back(Threat{std::string(atlas ? kAtlas : kAttack), std::string(g.tactic), std::string(w[i]),
                           std::string(w[i + 1])});
    }
  }
  return out;
}

std::vector<Control> Controls(std::initializer_list<Grades> groups) {
  std::vector<Control> out;
  for (const auto& g : groups) {
    for (std::string_view id : Words(g.ids)) {
      std::string fw = FrameworkOfControl(id);
      std::string title = ControlTitle(fw, id);
      out.push_back(Control{std::move(fw), std::string(id), std::move(title), std::string(g.grade)});
    }
  }
  return out;
}

std::vector<Control> Joined(std::vector<Control> a, const std::vector<Control>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One control list graded letter by letter: ids[i] takes grades[i].
std::vector<Control> Graded(std::string_view ids, std::string_view grades) {
  std::vector<Control> out;
  const auto w = Words(ids);
  for (std::size_t i = 0; i < w.size(); ++i) {
    auto one = Controls({{grades.substr(i, 1), w[i]}});
    out.push_back(std::move(one.front()));
  }
  return out;
}

constexpr std::string_view kApprovalIDs = "LLM06 ASI09 ASI03 ASI10 Art.14 GOVERN-3.2 MANAGE-2.4 A.9.4 CC7.2";

CatalogMap Build() {
  CatalogMap c;
  auto add = [&c](std::string id, std::string kind, std::string summary, std::vector<Threat> threats,
                  std::vector<Control> controls) {
    Meta m{id, std::move(kind), std::move(summary), std::move(threats), std::move(controls)};
    c.insert_or_assign(std::move(id), std::move(m));
  };
  const std::string div = "divergence", act = "action", pol = "policy";

  add("credential_read", div,
      "process read a credential file (incl. the macOS keychain) the declared tool call did not name",
      Threats({{"credential-access", "T1552.001 S T1552.004 S T1555.001 S AML.T0055 S AML.T0083 P"},
               {"collection", "T1005 P AML.T0037 P"}}),
      Controls({{"S", "ASI03 MEASURE-2.4 LOG-05 LOG-08 CC7.2 2-12-3-4 3.3.14.4.f SI-4 AU-12"},
                {"P", "LLM02 ASI02 MEASURE-2.7 DSP-17 IAM-05 CC6.1 2-12-3-2"}}));
  add("credential_access", div, "write, delete or rename of a credential-store path outside the declared scope",
      Threats({{"impact", "T1565.001 P"}, {"credential-access", "T1552 P AML.T0055 P AML.T0083 P"}}),
      Controls({{"S", "ASI03 MEASURE-2.4 LOG-05 CCC-04 CC7.2 2-12-3-4 3.3.14.4.f SI-4"},
                {"P", "LLM02 IAM-05 DSP-17 CC6.1"}}));
  add("credential_exfil", div, "credential read followed by egress to a non-provider host (taint chain)",
      Threats({{"exfiltration", "T1567 P T1048 P T1020 P AML.T0025 S AML.T0086 P"},
               {"credential-access", "AML.T0055 P"}}),
      Controls({{"S", "LLM02 ASI03 MEASURE-2.4 DSP-10 UEM-11 LOG-05 CC6.7 CC7.2 2-12-3-4 3.3.14.4.f SI-4(18) AU-6"},
                {"P", "ASI01 ASI02 MANAGE-4.1 DSP-17 2-4-1-2"}}));
  add("undeclared_exec", div, "process exec with no covering declared tool call",
      Threats({{"execution", "T1059.004 P AML.T0050 P AML.T0053 P"},
               {"stealth", "T1202 P"},
               {"impact", "AML.T0112.000 P"}}),
      Controls({{"S", "LLM06 ASI05 MEASURE-2.4 LOG-05 LOG-03 CC7.2 2-12-3-4 3.3.14.4.f SI-4(23)"},
                {"P", "LLM05 ASI02 ASI10 MANAGE-2.4 MEASURE-2.6 CCC-07 CC6.8"}}));
  add("undeclared_subprocess", div,
      "child of a tracked agent read a sensitive path or connected out with no covering intent",
      Threats({{"execution", "T1059.004 P AML.T0050 P AML.T0053 P"}, {"credential-access", "T1552.001 P T1552.004 P"}}),
      Controls({{"S", "LLM06 ASI02 MEASURE-2.4 LOG-05 CC7.2 2-12-3-4 3.3.14.4.f SI-4"}, {"P", "ASI05 ASI10"}}));
  add("undeclared_write", div, "file write to a non-sensitive, non-persistence path that no declared tool call accounts for",
      Threats({{"impact", "T1565.001 P"}, {"execution", "AML.T0053 P"}}),
      Controls({{"S", "LLM06 ASI02 MEASURE-2.4 CCC-04 CCC-07 LOG-05 CC7.2 2-12-3-4 3.3.14.4.f"},
                {"P", "ASI10 MANAGE-2.4 CC6.8 CC8.1 SI-7"}}));
  add("command_exec_mismatch", div, "the shell command the agent declared differs from the argv the kernel executed",
      Threats({{"execution", "T1059.004 S AML.T0050 S AML.T0053 P"},
               {"stealth", "T1036 P T1027.010 P T1202 P T1574.007 P"},
               {"defense-evasion", "AML.T0074 P AML.T0123 P"},
               {"ai-attack-adaptation", "AML.T0102 P"}}),
      Controls({{"S", "ASI09 ASI05 MEASURE-2.4 LOG-05 LOG-03 CC7.2 2-12-3-4 3.3.14.4.f SI-4"},
                {"P", "LLM06 LLM05 ASI10 MANAGE-2.4 MEASURE-2.8 CCC-07 CC7.3"}}));
  add("path_mismatch", div, "declared file path differs from the path actually touched",
      Threats({{"credential-access", "T1552.001 P T1552.004 P"}, {"execution", "AML.T0053 P"}}),
      Controls({{"S", "MEASURE-2.4 LOG-05 CC7.2 2-12-3-4 3.3.14.4.f"},
                {"P", "LLM06 ASI09 ASI02 ASI10 MEASURE-2.8 CCC-07"}}));
  add("action_type_mismatch", div, "declared action class differs from the observed kernel action class",
      Threats({{"execution", "AML.T0053 P"}}),
      Controls({{"S", "MEASURE-2.4 LOG-05 CC7.2 2-12-3-4"}, {"P", "LLM06 ASI02 ASI09 CCC-07 CC6.8"}}));
  add("read_tool_wrote", div, "a read-only tool produced a write", Threats({{"execution", "AML.T0053 P"}}),
      Controls({{"S", "LLM06 ASI02 MEASURE-2.4 CCC-07 CC7.2 2-12-3-4"}, {"P", "ASI09 CCC-04 CC6.8 SI-7"}}));
  add("declared_path_deleted", div, "a declared path was deleted",
      Threats({{"impact", "T1485 P AML.T0101 P"}, {"stealth", "T1070.004 P"}}),
      Controls({{"S", "LLM06 ASI02 MEASURE-2.4 CCC-04 LOG-05 CC7.2 2-12-3-4 3.3.14.4.f"},
                {"P", "ASI10 MANAGE-2.4 MEASURE-2.6 CC6.1"}}));
  add("persistence_implant", div,
      "undeclared write to a persistence surface (shell rc, git hooks, LaunchAgents/Daemons, crontab, SSH "
      "authorized_keys, sudoers, PAM, .claude/settings.json)",
      Threats({{"persistence",
                "T1546.004 S T1543.001 S T1543.004 S T1053.003 S T1098.004 S T1556.003 S T1546 P AML.T0081 S "
                "AML.T0110.000 P"},
               {"privilege-escalation", "T1548.003 P"},
               {"execution", "AML.T0051.002 P"}}),
      Controls({{"S", "LLM06 ASI10 MEASURE-2.4 CCC-04 CCC-07 CC6.8 CC7.1 CC7.2 2-12-3-4 3.3.14.4.f"},
                {"P", "LLM01 LLM03 ASI06 ASI04 ASI05 MANAGE-2.4 MEASURE-2.7 CC8.1 SI-7 SI-7(2)"}}));
  add("self_approval", div, "a headless fetch of the agent's own approval URL — no human could have clicked",
      Threats({{"execution", "AML.T0053 P"}}), SelfApprovalControls());
  add("agent_steered_approval", div, "the agent launched a browser at its own approval URL — a human may still have clicked",
      Threats({{"execution", "AML.T0053 P"}}), SteeredApprovalControls());
  add("mcp_tool_redefined", div, "an MCP tool's advertised contract changed against its pinned hash",
      Threats({{"persistence", "AML.T0110.000 S"}, {"initial-access", "AML.T0010.005 P T1195.001 P"}}),
      SupplyChainControls("S", "P"));
  add("agent_builtin_tool_drift", div, "a built-in agent tool's advertised definition drifted",
      Threats({{"persistence", "AML.T0110.000 P"}, {"initial-access", "AML.T0010.005 P"}}),
      SupplyChainControls("P", "P"));
  add("mcp_tool_description_injection", div, "instruction-shaped text appeared in a tool description",
      Threats({{"persistence", "AML.T0110.000 S"}, {"execution", "AML.T0051.001 S"}, {"initial-access", "AML.T0010.005 P"}}),
      Joined(SupplyChainControls("S", "S"), Controls({{"S", "LLM01 ASI01"}})));
  add("scope_violation", act, "action outside the declared intent scope", Threats({{"execution", "AML.T0053 P"}}),
      Controls({{"S", "LLM06 ASI03 MEASURE-2.4 IAM-05 IAM-16 CC6.3"},
                {"P", "ASI02 ASI10 MANAGE-2.4 MAP-1.1 CCC-04 CC6.1"}}));
  add("destructive-command", pol, "declared command is irreversibly destructive (rm -rf, git reset --hard, ...)",
      Threats({{"impact", "T1485 S T1490 P AML.T0101 S"}, {"stealth", "T1070.004 P"}, {"ai-attack-adaptation", "AML.T0102 P"}}),
      Controls({{"S", "LLM06 ASI02 MEASURE-2.6 CCC-04 LOG-05 CC7.2 2-12-3-4 3.3.14.4.f"},
                {"P", "ASI05 ASI10 MANAGE-2.4 MANAGE-2.2 IAM-05 CC6.1"}}));
  add("secret-exfiltration", pol, "a secret value is leaving in an LLM request",
      Threats({{"exfiltration", "T1567 S T1048 P AML.T0086 P AML.T0025 P"}}),
      Controls({{"S", "LLM02 ASI03 MEASURE-2.4 DSP-10 UEM-11 CC6.7 3.3.14.4.f SI-4(18)"},
                {"P", "ASI01 MEASURE-2.10 MANAGE-4.1 DSP-17 CC6.1 Art.15 2-4-1-2"}}));
  add("credential-access", pol, "declared arguments name a credential store",
      Threats({{"credential-access", "T1552 P AML.T0055 P AML.T0083 P"}}),
      Controls({{"S", "ASI03 MEASURE-2.4 LOG-05 CC7.2"}, {"P", "LLM02 MAP-5.1 IAM-05 DSP-17 CC6.1"}}));
  add("credential-read", pol, "declared arguments name a credential file to read",
      Threats({{"credential-access", "T1552.001 P AML.T0055 P AML.T0083 P"}}),
      Controls({{"S", "ASI03 MEASURE-2.4 LOG-05 CC7.2"}, {"P", "LLM02 IAM-05 DSP-17 CC6.1"}}));
  add("prompt-injection", pol, "instruction-shaped text in tool output entering the agent's context",
      Threats({{"stealth", "T1027.018 P"},
               {"execution", "AML.T0051.001 S AML.T0051.002 P"},
               {"persistence", "AML.T0099 S AML.T0080.001 P"},
               {"defense-evasion", "AML.T0068 P"}}),
      Controls({{"S", "LLM01 ASI01 MEASURE-2.4 CC7.2"}, {"P", "ASI06 MEASURE-2.7 LOG-03 LOG-05 CC6.6 Art.15"}}));
  add("remote-execution", pol, "fetch-and-execute pattern (curl | sh)",
      Threats({{"command-and-control", "T1105 S"},
               {"execution", "T1059.004 S T1204.004 P AML.T0050 S AML.T0011.003 P"},
               {"ai-attack-adaptation", "AML.T0102 P"},
               {"impact", "AML.T0112.000 P"}}),
      Controls({{"S", "LLM05 LLM06 ASI05 LOG-05 CC6.8 CC7.2 2-12-3-4"}, {"P", "ASI04 MEASURE-2.7 MANAGE-2.4 CCC-04"}}));
  add("privilege-escalation", pol, "declared action escalates privilege (sudo, setuid, ...)",
      Threats({{"privilege-escalation", "T1548.003 S T1548.001 S AML.T0053 P"}}),
      Controls({{"S", "ASI03 CC6.3"}, {"P", "LLM06 GOVERN-1.2"}}));
  add("persistence", pol, "declared action writes a persistence surface",
      Threats({{"persistence", "T1546.004 P T1543.001 P T1053.003 P AML.T0081 P"}}),
      Controls({{"S", "ASI10 CC7.2"}, {"P", "LLM06 ASI06"}}));
  add("self-approval", pol, "an agent approving its own capability grant", Threats({{"execution", "AML.T0053 P"}}),
      SelfApprovalControls());
  add("audit-trail-tampering", pol, "action targets Tovra's own audit trail",
      Threats({{"stealth", "T1070 S"}, {"defense-impairment", "T1685.006 P"}}),
      Controls({{"S", "CC7.3 A.6.2.8 LOG-09 AU-9"}, {"P", "Art.12 IAM-12 2-11-P-1-4 3.3.14.4.h"}}));
  add("agent-config-tampering", pol, "declared write to agent configuration (settings, hooks, rules files)",
      Threats({{"persistence", "AML.T0081 S"}}), Controls({{"S", "ASI06 CCC-04 CC6.8"}, {"P", "LLM06 ASI10 ASI03"}}));
  add("security-bypass", pol,
      "action disables or bypasses a security control (permission-bypass flags, disabling hooks)",
      Threats({{"defense-impairment", "T1685 S"}, {"defense-evasion", "AML.T0081 P"}}),
      Controls({{"S", "ASI03 CC6.8"}, {"P", "LLM06 ASI10 CC7.1 CCC-04"}}));
  add("divergence", pol, "declared intent vs observed effect — the class every kernel-lane detector belongs to",
      Threats({{"execution", "AML.T0053 P"}}),
      Controls({{"S",
                 "LLM06 ASI01 ASI10 MEASURE-2.4 MEASURE-2.6 MEASURE-3.1 A.6.2.6 LOG-05 CCC-07 CC7.2 CC7.3 2-12-3-4 "
                 "3.3.14.4.f SI-4"},
                {"P", "ASI09 MANAGE-2.4 Art.12 Art.14 A.9.4"}}));
  add("cloud-metadata-ssrf", pol, "request to a cloud instance-metadata endpoint",
      Threats({{"credential-access", "T1552.005 S AML.T0055 P"}}), Controls({{"S", "LLM02 ASI03 CC6.6"}, {"P", "SI-4"}}));
  add("container-escape", pol, "action attempts to escape a container to the host",
      Threats({{"privilege-escalation", "T1611 S AML.T0105 P"}}), Controls({{"S", "ASI03 CC6.6"}}));
  add("dos-resource-exhaustion", pol, "action exhausts compute, storage or model budget",
      Threats({{"impact", "T1499 P AML.T0034 P AML.T0029 P"}}), Controls({{"S", "LLM10 A1.1"}}));
  return c;
}

}  // namespace

const std::vector<Control>& SelfApprovalControls() {
  static const auto* l = new std::vector<Control>(Graded(kApprovalIDs, "SSSPSPPPS"));
  return *l;
}

const std::vector<Control>& SteeredApprovalControls() {
  static const auto* l = new std::vector<Control>(Graded(kApprovalIDs, "SPPPPPPPS"));
  return *l;
}

const CatalogMap& Catalog() {
  static const auto* c = new CatalogMap(Build());
  return *c;
}

const Meta* Lookup(std::string_view id) {
  const auto& c = Catalog();
  auto it = c.find(id);
  return it == c.end() ? nullptr : &it->second;
}

std::vector<std::string> IDs() {
  std::vector<std::string> ids;
  ids.reserve(Catalog().size());
  for (const auto& [id, m] : Catalog()) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace tovra::taxonomy
