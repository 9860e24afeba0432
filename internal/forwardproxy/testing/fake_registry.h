// An in-memory agent registry for the caller-identity tests: names map to
// ids in creation order; calls are counted and can be told to fail.
#pragma once

#include <fmt/format.h>

#include <map>
#include <set>
#include <mutex>
#include <string>

#include "internal/forwardproxy/identity_resolver.h"

namespace tovra::forwardproxy::testing {

class FakeRegistry final : public AgentRegistry {
 public:
  Result<Found> FindOrCreateAgent(std::string_view name, std::string_view type) override {
    std::lock_guard lock(mu_);
    ++calls;
    if (fail_all || fail_names.contains(std::string(name))) return Fail("UNIQUE constraint failed: agents.name");
    return FindOrCreate(name, type, "", 0);
  }
  Result<Found> FindOrCreateSubagent(std::string_view name, std::string_view parent, std::int64_t depth) override {
    std::lock_guard lock(mu_);
    ++calls;
    if (fail_all) return Fail("auth db closed");
    return FindOrCreate(name, "subagent", parent, depth);
  }
  Result<std::optional<auth::Identity>> GetAgentByID(std::string_view id) override {
    std::lock_guard lock(mu_);
    ++calls;
    for (const auto& [name, ident] : agents) {
      if (ident.agent_id == id) return std::optional<auth::Identity>(ident);
    }
    return std::optional<auth::Identity>();
  }
  Status UpdateAgentTool(std::string_view agent_id, std::string_view tool) override {
    std::lock_guard lock(mu_);
    tools[std::string(agent_id)] = std::string(tool);
    return {};
  }

  Status UpdateAgentProvider(std::string_view agent_id, std::string_view provider, std::string_view tool,
                             std::string_view) override {
    std::lock_guard lock(mu_);
    providers[std::string(agent_id)] = std::string(provider);
    if (!tool.empty()) tools[std::string(agent_id)] = std::string(tool);
    return {};
  }
  Status UpdateAgentModel(std::string_view agent_id, std::string_view model) override {
    std::lock_guard lock(mu_);
    models[std::string(agent_id)] = std::string(model);
    return {};
  }

  std::mutex mu_;
  std::map<std::string, std::string> providers, models;
  int calls = 0;
  bool fail_all = false;
  std::set<std::string> fail_names;
  std::map<std::string, auth::Identity> agents;
  std::map<std::string, std::string> tools;
  std::map<std::string, std::string> parents;

 private:
  Found FindOrCreate(std::string_view name, std::string_view type, std::string_view parent, std::int64_t depth) {
    auto it = agents.find(std::string(name));
    if (it != agents.end()) return {it->second, false};
    auth::Identity id;
    id.agent_id = fmt::format("agent-{}", agents.size() + 1);
    id.subject_id = id.agent_id;
    id.agent_name = std::string(name);
    id.agent_type = std::string(type);
    id.is_agent = true;
    id.depth = depth;
    agents[std::string(name)] = id;
    if (!parent.empty()) parents[id.agent_id] = std::string(parent);
    return {id, true};
  }
};

}  // namespace tovra::forwardproxy::testing
