// The three pollers of the live streams. Each watches the total of the audit
// log's recent-rows ring and, while its stream has a client, broadcasts what
// is new; with no client a poll only reads that counter (and counts itself
// as skipped). They run on tasks of their own from StartAsync until close.
#include <unordered_map>

#include "internal/audit/db.h"
#include "internal/dashboard/http_graph.h"
#include "internal/dashboard/audit_entry_json.h"
#include "internal/dashboard/server.h"
#include "internal/json/writer.h"
#include "internal/log/log.h"

namespace tovra::dashboard {
namespace {

constexpr std::chrono::milliseconds kAuditTick{2000};
constexpr std::chrono::milliseconds kGraphTick{2000};
constexpr std::chrono::milliseconds kHTTPTick{1000};

std::string Finish(json::Writer& w) {
  auto t = w.Finish();
  return t ? std::move(*t) : std::string("{}");
}

std::string GraphMessage(std::string_view type, const AgentGraph& g) {
  json::Writer w;
  w.BeginObject();
  w.Key("graph");
  WriteAgentGraph(w, g);
  w.StringField("type", type);
  w.EndObject();
  return Finish(w);
}

}  // namespace

std::vector<audit::Entry> Server::RingLast(int n) const { return audit_db_ ? audit_db_->Recent(n) : std::vector<audit::Entry>(); }

std::int64_t Server::RingTotal() const { return audit_db_ ? audit_db_->RecentCount() : 0; }

void Server::Broadcast(const std::string& message) { sse_clients_.Broadcast(message); }

PollStats Server::pollStats() const {
  PollStats p;
  p.skipped_no_clients = poll_skipped_no_clients_.load();
  p.sse_clients = sse_clients_.Count();
  p.graph_clients = graph_clients_.Count();
  p.http_stream_clients = http_stream_clients_.Count();
  return p;
}

std::vector<AgentGraph> Server::CurrentGraphs() {
  std::vector<audit::AgentRelationshipRow> rels;
  if (audit_db_) {
    if (auto r = audit_db_->GetAllRelationships(); r) rels = std::move(*r);
  }
  return BuildAgentGraphs(RingLast(audit::kRecentRows), rels);
}

std::int64_t Server::AuditTick(std::int64_t cursor) {
  const std::int64_t total = RingTotal();
  if (total <= cursor) return cursor;
  if (sse_clients_.Any()) {
    const std::int64_t fresh = std::min<std::int64_t>(total - cursor, audit::kRecentRows);
    json::Writer w;
    w.BeginObject();
    w.Key("entries");
    WriteAuditEntries(w, RingLast(static_cast<int>(fresh)));
    w.IntField("total", total);
    w.StringField("type", "new_entries");
    w.EndObject();
    sse_clients_.Broadcast(Finish(w));
  } else {
    poll_skipped_no_clients_.fetch_add(1);
  }
  return total;
}

void Server::GraphTick(GraphPollState& st) {
  const std::int64_t total = RingTotal();
  if (!graph_clients_.Any()) {
    if (total != st.total) poll_skipped_no_clients_.fetch_add(1);
    st.total = -1;
    st.last.clear();
    return;
  }
  if (total == st.total) return;
  st.total = total;
  std::vector<AgentGraph> graphs = CurrentGraphs();
  std::unordered_map<std::string, const AgentGraph*> before;
  for (const AgentGraph& g : st.last) before.emplace(g.ID, &g);
  std::vector<const AgentGraph*> changed;
  for (const AgentGraph& g : graphs) {
    auto it = before.find(g.ID);
    if (it == before.end()) {
      graph_clients_.Broadcast(GraphMessage("graph_new", g));
    } else if (it->second->TotalNodes != g.TotalNodes || it->second->Status != g.Status ||
               it->second->CompletedAt != g.CompletedAt) {
      changed.push_back(&g);
    }
  }
  for (const AgentGraph* g : changed) graph_clients_.Broadcast(GraphMessage("graph_update", *g));
  st.last = std::move(graphs);
}

std::int64_t Server::HTTPStreamTick(std::int64_t cursor) {
  const std::int64_t total = RingTotal();
  if (cursor >= total) return cursor;
  if (!http_stream_clients_.Any()) {
    poll_skipped_no_clients_.fetch_add(1);
    return total;
  }
  const std::int64_t fresh = std::min<std::int64_t>(total - cursor, audit::kRecentRows);
  for (const audit::Entry& row : RingLast(static_cast<int>(fresh))) {
    auto ev = EntryToHTTPStreamEvent(row);
    if (!ev) continue;
    json::Writer w;
    w.BeginObject();
    w.Key("event");
    WriteHTTPStreamEvent(w, *ev);
    w.StringField("type", "http_event");
    w.EndObject();
    http_stream_clients_.Broadcast(Finish(w));
  }
  if (auto g = BuildHTTPStreamGraph(RingLast(audit::kRecentRows))) {
    json::Writer w;
    w.BeginObject();
    w.Key("graph");
    WriteHTTPStreamGraph(w, *g);
    w.StringField("type", "graph_update");
    w.EndObject();
    http_stream_clients_.Broadcast(Finish(w));
  }
  return total;
}

bool Server::WaitStop(std::chrono::milliseconds d) {
  std::unique_lock lock(poll_mu_);
  return poll_cv_.wait_for(lock, d, [this] { return poll_stop_; });
}

void Server::StartPollers() {
  std::lock_guard lock(poll_mu_);
  if (poll_stop_ || !pollers_.empty()) return;
  pollers_.emplace_back([this] {
    std::int64_t cursor = RingTotal();
    while (!WaitStop(kAuditTick)) cursor = AuditTick(cursor);
  });
  pollers_.emplace_back([this] {
    GraphPollState st;
    while (!WaitStop(kGraphTick)) GraphTick(st);
  });
  pollers_.emplace_back([this] {
    std::int64_t cursor = RingTotal();
    while (!WaitStop(kHTTPTick)) cursor = HTTPStreamTick(cursor);
  });
}

void Server::StopPollers() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(poll_mu_);
    poll_stop_ = true;
    threads.swap(pollers_);
  }
  poll_cv_.notify_all();
  for (std::thread& t : threads) t.join();
}

}  // namespace tovra::dashboard
