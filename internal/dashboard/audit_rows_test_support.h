// Test support: audit rows written through the server's own audit store,
// and the JSON of an answer parsed for reading. Test code only.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/audit/db.h"
#include "internal/audit/entry.h"
#include "internal/dashboard/server.h"
#include "internal/json/document.h"

namespace tovra::dashboard::testing {

// A tool row of an agent; fields a case needs are set on the result.
inline audit::Entry ToolRow(std::string agent, std::string tool, std::string ts) {
  audit::Entry e;
  e.timestamp = std::move(ts);
  e.server_name = "srv";
  e.direction = "request";
  e.method = "tools/call";
  e.verdict = "allow";
  e.tool_name = std::move(tool);
  if (!agent.empty()) {
    e.agent_id = agent;
    e.agent_name = agent;
  }
  return e;
}

// Writes the rows in order and waits until each is stored; their ids.
inline std::vector<std::int64_t> Insert(Server& srv, const std::vector<audit::Entry>& rows) {
  std::vector<std::int64_t> ids;
  for (const audit::Entry& row : rows) {
    auto id = srv.AuditDB()->InsertAtomicSync([row](std::string_view) -> Result<audit::Entry> { return row; });
    EXPECT_TRUE(id) << id.error().Text();
    ids.push_back(id ? *id : 0);
  }
  return ids;
}

// The i-th element of an array.
inline json::Value At(const json::Value& v, std::size_t i) { return v.Elements()[i]; }

inline json::Document ParseBody(const std::string& body) {
  auto doc = json::ParseOwned(body);
  EXPECT_TRUE(doc) << body;
  return doc ? std::move(*doc) : *json::ParseOwned("null");
}

}  // namespace tovra::dashboard::testing
