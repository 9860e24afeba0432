#include "internal/cloud/event.h"

#include <cmath>

#include <gtest/gtest.h>

namespace tovra::cloud {
namespace {

TEST(Alertable, DivergenceBlockOrPositiveComposite) {
  struct Case {
    std::string action_type;
    std::string decision;
    std::optional<double> composite;
    bool want;
  };
  const std::vector<Case> cases{
      {"DIVERGENCE_DETECTED", "", std::nullopt, true},
      {"FILE_READ", "BLOCK", std::nullopt, true},
      {"FILE_READ", "block", std::nullopt, false},
      {"MCP_TOOL_CALL", "ALLOW", 0.1, true},
      {"MCP_TOOL_CALL", "ALLOW", 0.0, false},
      {"MCP_TOOL_CALL", "ALLOW", -1.0, false},
      {"MCP_TOOL_CALL", "ALLOW", std::nan(""), false},
      {"", "", std::nullopt, false},
  };
  for (const Case& c : cases) {
    TovraEvent e;
    e.action_type = c.action_type;
    e.decision = c.decision;
    if (c.composite) e.risk_score = RiskScore{.composite = *c.composite};
    EXPECT_EQ(Alertable(e), c.want) << c.action_type << "/" << c.decision;
  }
}

TEST(ReservedLabelKey, NormalisedMatches) {
  struct Case {
    std::string key;
    std::string want;
  };
  const std::vector<Case> cases{
      {"machine_id", "machine_id"}, {"Machine-ID", "machine_id"}, {"machineId", "machine_id"},
      {"MACHINE_ID", "machine_id"}, {"machine id", "machine_id"}, {"Run-ID", "run_id"},
      {"run_id", "run_id"},         {"workload.id", "workload_id"}, {"ORIGIN", "origin"},
      {"origin\xff", "origin"},     {"\xc3\x98rigin", ""},        {"run_id2", ""},
      {"runid_x", ""},              {"", ""},                     {"machine_ident", ""},
      {"r\xe2\x80\x8bun_id", "run_id"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReservedLabelKey(c.key), c.want) << c.key;
}

}  // namespace
}  // namespace tovra::cloud
