#include "platform/packages/taxonomy/framework.h"

#include <utility>

namespace tovra::taxonomy {

const std::unordered_map<std::string, std::string>& FrameworkVersions() {
  static const auto* t = new std::unordered_map<std::string, std::string>{
      {"MITRE-ATT&CK", "19.2"}, {"MITRE-ATLAS", "2026.08"}, {"OWASP-LLM", "2025"},  {"OWASP-ASI", "2026"},
      {"NIST-AI-RMF", "1.0"},   {"CSA-CCM", "4.0"},         {"SOC2", "2017"},       {"EU-AI-Act", "2024"},
      {"ISO-42001", "2023"},    {"NCA-ECC", "2:2024"},      {"NCA-CCC", "2:2024"},  {"NCA-DCC", "1:2022"},
      {"SAMA-CSF", "1.0"},      {"NIST-800-53", "r5"},
  };
  return *t;
}

std::string FrameworkVersion(std::string_view framework) {
  const auto& t = FrameworkVersions();
  auto it = t.find(std::string(framework));
  return it == t.end() ? std::string() : it->second;
}

const ControlTitleTable& ControlTitles() {
  static const auto* t = new ControlTitleTable{
      {"OWASP-LLM",
       {{"LLM01", "Prompt Injection"},
        {"LLM02", "Sensitive Information Disclosure"},
        {"LLM03", "Supply Chain"},
        {"LLM05", "Improper Output Handling"},
        {"LLM06", "Excessive Agency"},
        {"LLM10", "Unbounded Consumption"}}},
      {"OWASP-ASI",
       {{"ASI01", "Agent Goal Hijack"},
        {"ASI02", "Tool Misuse and Exploitation"},
        {"ASI03", "Identity and Privilege Abuse"},
        {"ASI04", "Agentic Supply Chain Vulnerabilities"},
        {"ASI05", "Unexpected Code Execution (RCE)"},
        {"ASI06", "Memory & Context Poisoning"},
        {"ASI09", "Human-Agent Trust Exploitation"},
        {"ASI10", "Rogue Agents"}}},
      {"NIST-AI-RMF",
       {{"GOVERN-1.2", "Trustworthy AI characteristics integrated into policies"},
        {"GOVERN-3.2", "Roles and responsibilities for human-AI configurations"},
        {"MAP-1.1", "Intended purposes and context of use documented"},
        {"MAP-5.1", "Likelihood and magnitude of each impact"},
        {"MEASURE-2.4", "AI system functionality and behavior monitored in production"},
        {"MEASURE-2.6", "AI system evaluated regularly for safety risks"},
        {"MEASURE-2.7", "AI system security and resilience evaluated"},
        {"MEASURE-2.8", "Transparency and accountability risks examined"},
        {"MEASURE-2.10", "Privacy risk of the AI system examined"},
        {"MEASURE-3.1", "Existing, unanticipated and emergent risks tracked"},
        {"MANAGE-2.2", "Mechanisms to sustain the value of deployed AI"},
        {"MANAGE-2.4", "Mechanisms to supersede, disengage or deactivate AI systems inconsistent with intended use"},
        {"MANAGE-4.1", "Post-deployment monitoring plans implemented"}}},
      {"CSA-CCM",
       {{"LOG-03", "Security Monitoring and Alerting"},
        {"LOG-05", "Audit Logs Monitoring and Response"},
        {"LOG-08", "Log Records"},
        {"LOG-09", "Log Protection"},
        {"IAM-05", "Least Privilege"},
        {"IAM-12", "Safeguard Logs Integrity"},
        {"IAM-16", "Authorization Mechanisms"},
        {"DSP-10", "Sensitive Data Transfer"},
        {"DSP-17", "Sensitive Data Protection"},
        {"UEM-11", "Data Loss Prevention"},
        {"CCC-04", "Unauthorized Change Protection"},
        {"CCC-07", "Detection of Baseline Deviation"}}},
      {"SOC2",
       {{"CC6.1", "Logical access security"},
        {"CC6.3", "Role-based access enforcement"},
        {"CC6.6", "Boundary protection"},
        {"CC6.7", "Restriction of information transmission, movement and removal"},
        {"CC6.8", "Prevention or detection of unauthorized or malicious software"},
        {"CC7.1", "Detection of configuration changes introducing vulnerabilities"},
        {"CC7.2", "Monitoring for anomalies indicative of malicious acts"},
        {"CC7.3", "Evaluation of security events"},
        {"CC8.1", "Change management"},
        {"A1.1", "Capacity management"}}},
      {"EU-AI-Act",
       {{"Art.12", "Record-keeping"}, {"Art.14", "Human oversight"}, {"Art.15", "Accuracy, robustness and cybersecurity"}}},
      {"ISO-42001",
       {{"A.6.2.6", "AI system operation and monitoring"},
        {"A.6.2.8", "AI system recording of event logs"},
        {"A.9.4", "Intended use of the AI system"}}},
      {"NCA-ECC",
       {{"2-12-3-2", "Event logs for privileged accounts and remote access"},
        {"2-12-3-4", "Continuous monitoring of cybersecurity event logs"}}},
      {"NCA-CCC", {{"2-11-P-1-4", "Protection of audit logs from alteration or destruction"}}},
      {"NCA-DCC", {{"2-4-1-2", "Data leakage prevention"}}},
      {"SAMA-CSF",
       {{"3.3.14.4.f", "Detection and handling of suspicious events and anomalies"},
        {"3.3.14.4.h", "Adequately protected logs"}}},
      {"NIST-800-53",
       {{"SI-4", "System Monitoring"},
        {"SI-4(18)", "Analyze Traffic and Covert Exfiltration"},
        {"SI-4(23)", "Host-based Devices"},
        {"SI-7", "Software, Firmware, and Information Integrity"},
        {"SI-7(2)", "Automated Notifications of Integrity Violations"},
        {"AU-6", "Audit Record Review, Analysis, and Reporting"},
        {"AU-9", "Protection of Audit Information"},
        {"AU-12", "Audit Record Generation"}}},
  };
  return *t;
}

std::string ControlTitle(std::string_view framework, std::string_view id) {
  const auto& t = ControlTitles();
  auto fw = t.find(std::string(framework));
  if (fw == t.end()) return {};
  auto it = fw->second.find(std::string(id));
  return it == fw->second.end() ? std::string() : it->second;
}

std::string FrameworkOfControl(std::string_view id) {
  for (const auto& [fw, ids] : ControlTitles()) {
    if (ids.contains(std::string(id))) return fw;
  }
  return {};
}

namespace {
Control Ctl(std::string fw, std::string id, std::string_view grade) {
  std::string title = ControlTitle(fw, id);
  return Control{std::move(fw), std::move(id), std::move(title), std::string(grade)};
}
}  // namespace

std::vector<Control> SupplyChainControls(std::string_view first, std::string_view second) {
  return {
      Ctl("OWASP-LLM", "LLM03", first),      Ctl("OWASP-ASI", "ASI04", first),  Ctl("OWASP-ASI", "ASI06", "P"),
      Ctl("NIST-AI-RMF", "MEASURE-2.7", "P"), Ctl("CSA-CCM", "LOG-05", second),  Ctl("CSA-CCM", "CCC-07", "P"),
      Ctl("SOC2", "CC7.1", second),           Ctl("SOC2", "CC7.2", second),      Ctl("NCA-ECC", "2-12-3-4", "P"),
  };
}

}  // namespace tovra::taxonomy
