#include "internal/dashboard/agent_graph.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "internal/json/writer.h"

namespace tovra::dashboard {
namespace {

struct AgentInfo {
  std::string id;
  std::string name;
  std::string parent_id;
  std::vector<const audit::Entry*> entries;
  std::string first_ts, last_ts;
};

bool IsHTTPTool(std::string_view tool) { return tool.substr(0, 5) == "http:"; }

std::string_view Text(const std::optional<std::string>& v) { return v ? std::string_view(*v) : std::string_view(); }

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

std::string StableHash(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  return out;
}

namespace {

// The node id of a tool row: StableNodeID(graph id, "tool-<row id>"), hashed
// from a buffer the build reuses.
std::string ToolNodeID(std::string& buf, std::string_view graph_id, std::int64_t row_id) {
  buf.assign(graph_id).append(":tool-");
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, row_id);
  buf.append(digits, end);
  return StableHash(buf);
}

}  // namespace

std::string StableNodeID(std::string_view graph_id, std::string_view text) {
  std::string joined;
  joined.reserve(graph_id.size() + 1 + text.size());
  joined.append(graph_id).append(":").append(text);
  return StableHash(joined);
}

bool IsDenyVerdict(std::string_view v) {
  return v == "deny" || v == "denied" || v == "flag_denied" || v == "scope_denied";
}

std::string InferNodeType(std::string_view tool_name) {
  // Lower-cased into a small buffer for the usual short names.
  char small[64];
  std::string large;
  char* t = small;
  if (tool_name.size() > sizeof small) {
    large.resize(tool_name.size());
    t = large.data();
  }
  for (std::size_t i = 0; i < tool_name.size(); ++i) {
    t[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(tool_name[i])));
  }
  const std::string_view lower(t, tool_name.size());
  if (Contains(lower, "create_agent") || Contains(lower, "spawn")) return "router";
  if (Contains(lower, "execute") || Contains(lower, "command") || Contains(lower, "shell")) return "tool";
  if (Contains(lower, "read") || Contains(lower, "list") || Contains(lower, "get")) return "evaluator";
  if (Contains(lower, "write") || Contains(lower, "create") || Contains(lower, "delete")) return "worker";
  return "tool";
}

std::vector<AgentGraph> BuildAgentGraphs(const std::vector<audit::Entry>& rows,
                                         const std::vector<audit::AgentRelationshipRow>& relationships) {
  // Agents in order of first sight, so members keep a stable order.
  std::vector<std::unique_ptr<AgentInfo>> agents;
  std::unordered_map<std::string_view, AgentInfo*> by_id;
  auto create = [&](std::string id) {
    agents.push_back(std::make_unique<AgentInfo>());
    AgentInfo* a = agents.back().get();
    a->id = std::move(id);
    by_id.emplace(a->id, a);
    return a;
  };

  for (const audit::Entry& row : rows) {
    const std::string_view agent_id = Text(row.agent_id);
    if (agent_id.empty()) continue;
    AgentInfo* a;
    if (auto it = by_id.find(agent_id); it != by_id.end()) {
      a = it->second;
    } else {
      a = create(std::string(agent_id));
      const std::string_view name = Text(row.agent_name);
      a->name = name.empty() ? a->id : std::string(name);
      a->parent_id = std::string(Text(row.parent_agent_id));
      a->first_ts = row.timestamp;
    }
    a->last_ts = row.timestamp;
    if (a->parent_id.empty() && !Text(row.parent_agent_id).empty()) a->parent_id = *row.parent_agent_id;
    const std::string_view tool = Text(row.tool_name);
    if (!tool.empty() && !IsHTTPTool(tool)) a->entries.push_back(&row);
  }

  for (const audit::AgentRelationshipRow& rel : relationships) {
    if (auto it = by_id.find(rel.child_agent); it != by_id.end()) {
      if (it->second->parent_id.empty()) it->second->parent_id = rel.parent_agent;
    }
    if (by_id.find(rel.parent_agent) == by_id.end()) {
      AgentInfo* p = create(rel.parent_agent);
      p->name = rel.parent_agent;
      p->first_ts = rel.first_seen;
      p->last_ts = rel.last_seen;
    }
  }

  auto is_root_by_parent = [&](const AgentInfo* a) {
    return a->parent_id.empty() || by_id.find(a->parent_id) == by_id.end();
  };
  std::unordered_set<const AgentInfo*> roots;
  for (const auto& a : agents) {
    if (is_root_by_parent(a.get())) roots.insert(a.get());
  }
  if (roots.empty()) {
    for (const auto& a : agents) roots.insert(a.get());
  }

  // Groups keyed by the agent where the walk up stopped, in order of first
  // member.
  std::vector<AgentInfo*> group_keys;
  std::unordered_map<AgentInfo*, std::vector<AgentInfo*>> groups;
  for (const auto& up : agents) {
    AgentInfo* cur = up.get();
    std::unordered_set<AgentInfo*> passed;
    while (roots.count(cur) == 0) {
      if (cur->parent_id.empty() || passed.count(cur) != 0) break;
      auto it = by_id.find(cur->parent_id);
      if (it == by_id.end()) break;
      passed.insert(cur);
      cur = it->second;
    }
    auto [it, fresh] = groups.try_emplace(cur);
    if (fresh) group_keys.push_back(cur);
    it->second.push_back(up.get());
  }

  std::vector<AgentGraph> graphs;
  graphs.reserve(group_keys.size());
  std::string buf;
  for (AgentInfo* key : group_keys) {
    AgentGraph g;
    g.ID = StableHash(key->id);
    g.RootAgentID = key->id;
    g.RootAgentName = key->name;
    bool failed = false;
    const std::vector<AgentInfo*>& members = groups[key];
    std::size_t nodes = 0;
    for (const AgentInfo* m : members) nodes += 1 + m->entries.size();
    g.Nodes.reserve(nodes);
    for (AgentInfo* m : members) {
      if (g.StartedAt.empty() || m->first_ts < g.StartedAt) g.StartedAt = m->first_ts;
      if (m->last_ts > g.CompletedAt) g.CompletedAt = m->last_ts;
      AgentGraphNode n;
      n.ID = StableNodeID(g.ID, m->id);
      n.AgentID = m->id;
      n.AgentName = m->name;
      if (m == key) {
        n.Type = "orchestrator";
      } else {
        n.Type = "worker";
        if (!m->parent_id.empty()) n.ParentID = StableNodeID(g.ID, m->parent_id);
      }
      n.Status = "completed";
      n.Metadata.StartedAt = m->first_ts;
      n.Metadata.CompletedAt = m->last_ts;
      const std::string agent_node = n.ID;
      g.Nodes.push_back(std::move(n));
      for (const audit::Entry* row : m->entries) {
        const std::string& tool = *row->tool_name;
        AgentGraphNode t;
        t.ID = ToolNodeID(buf, g.ID, row->id);
        t.AgentID = m->id;
        t.AgentName = m->name;
        t.Type = InferNodeType(tool);
        if (IsDenyVerdict(row->verdict)) {
          t.Status = "failed";
          failed = true;
        } else if (row->verdict == "failed") {
          t.Status = "failed";
        } else {
          t.Status = "completed";
        }
        t.ParentID = agent_node;
        t.Metadata.Tool.reserve(row->server_name.size() + 1 + tool.size());
        t.Metadata.Tool.append(row->server_name).append(".").append(tool);
        t.Metadata.StartedAt = row->timestamp;
        t.Metadata.CompletedAt = row->timestamp;
        if (t.Status == "failed") t.Metadata.Error = fmt::format("{}: {}", row->verdict, tool);
        g.Nodes.push_back(std::move(t));
      }
    }
    g.Status = failed ? "failed" : "completed";
    g.TotalNodes = static_cast<std::int64_t>(g.Nodes.size());
    g.Metadata.Trigger = "mcp";
    graphs.push_back(std::move(g));
  }
  std::stable_sort(graphs.begin(), graphs.end(),
                   [](const AgentGraph& a, const AgentGraph& b) { return a.StartedAt > b.StartedAt; });
  return graphs;
}

std::vector<AgentNodeEvent> NodeEventsForAgent(const std::vector<audit::Entry>& rows, std::string_view agent_name) {
  std::vector<AgentNodeEvent> out;
  for (const audit::Entry& row : rows) {
    const std::string_view name = Text(row.agent_name);
    if (name.empty() || name != agent_name || Text(row.tool_name).empty()) continue;
    AgentNodeEvent e;
    e.ID = fmt::format("evt-{}", row.id);
    e.AgentID = std::string(Text(row.agent_id));
    if (!Text(row.spawn_detected).empty()) {
      e.EventType = "delegation";
    } else if (IsDenyVerdict(row.verdict)) {
      e.EventType = "decision";
    } else {
      e.EventType = "tool_call";
    }
    e.Timestamp = row.timestamp;
    e.ServerName = row.server_name;
    e.ToolName = *row.tool_name;
    e.Method = row.method;
    e.RiskLevel = row.risk_level;
    e.RiskScore = row.risk_score;
    e.Verdict = row.verdict;
    out.push_back(std::move(e));
  }
  return out;
}

void WriteAgentGraph(json::Writer& w, const AgentGraph& g) {
  w.BeginObject();
  w.StringField("id", g.ID);
  w.StringField("rootAgentId", g.RootAgentID);
  w.StringField("rootAgentName", g.RootAgentName);
  w.Key("nodes");
  if (g.Nodes.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const AgentGraphNode& n : g.Nodes) {
      w.BeginObject();
      w.StringField("id", n.ID);
      w.StringField("agentId", n.AgentID);
      w.StringField("agentName", n.AgentName);
      w.StringField("type", n.Type);
      w.StringField("status", n.Status);
      w.Key("parentId");
      if (n.ParentID) {
        w.String(*n.ParentID);
      } else {
        w.Null();
      }
      w.Key("metadata");
      w.BeginObject();
      w.StringField("model", n.Metadata.Model, json::Omit::kEmpty);
      w.StringField("tool", n.Metadata.Tool, json::Omit::kEmpty);
      w.StringField("startedAt", n.Metadata.StartedAt);
      w.StringField("completedAt", n.Metadata.CompletedAt, json::Omit::kEmpty);
      if (n.Metadata.Duration) w.IntField("duration", *n.Metadata.Duration);
      w.StringField("error", n.Metadata.Error, json::Omit::kEmpty);
      w.EndObject();
      w.EndObject();
    }
    w.EndArray();
  }
  w.StringField("status", g.Status);
  w.StringField("startedAt", g.StartedAt);
  w.StringField("completedAt", g.CompletedAt, json::Omit::kEmpty);
  w.IntField("totalNodes", g.TotalNodes);
  w.Key("metadata");
  w.BeginObject();
  w.StringField("trigger", g.Metadata.Trigger, json::Omit::kEmpty);
  w.StringField("pipelineId", g.Metadata.PipelineID, json::Omit::kEmpty);
  w.EndObject();
  w.EndObject();
}

void WriteAgentGraphs(json::Writer& w, const std::vector<AgentGraph>& graphs) {
  if (graphs.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const AgentGraph& g : graphs) WriteAgentGraph(w, g);
  w.EndArray();
}

void WriteAgentNodeEvent(json::Writer& w, const AgentNodeEvent& e) {
  w.BeginObject();
  w.StringField("id", e.ID);
  w.StringField("graphId", e.GraphID);
  w.StringField("nodeId", e.NodeID);
  w.StringField("agentId", e.AgentID);
  w.StringField("eventType", e.EventType);
  w.StringField("timestamp", e.Timestamp);
  w.Key("data");
  w.BeginObject();
  w.StringField("method", e.Method);
  if (e.RiskLevel) w.StringField("risk_level", *e.RiskLevel);
  w.StringField("server_name", e.ServerName);
  w.StringField("tool_name", e.ToolName);
  w.EndObject();
  if (e.RiskScore) w.IntField("riskScore", *e.RiskScore);
  w.StringField("verdict", e.Verdict, json::Omit::kEmpty);
  w.EndObject();
}

}  // namespace tovra::dashboard
