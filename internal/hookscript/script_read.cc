#include "internal/hookscript/script_read.h"

#include <fmt/format.h>

#include "internal/axrmap/toolmap.h"
#include "internal/cloud/daemon_config.h"
#include "internal/configtext/show.h"
#include "internal/hooklog/hooklog.h"
#include "internal/hookverdict/daemon_words.h"
#include "internal/json/writer.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/safeopen/safeopen.h"
#include "internal/scriptread/classify.h"
#include "internal/yaml/parse.h"

namespace tovra::hookscript {
namespace {

const yaml::Node* Deref(const yaml::Node* n) {
  while (n != nullptr && n->kind == yaml::Kind::kAlias) n = n->target;
  return n;
}

const yaml::Node* Member(const yaml::Node* map, std::string_view key) {
  map = Deref(map);
  if (map == nullptr || map->kind != yaml::Kind::kMapping) return nullptr;
  for (std::size_t i = 0; i + 1 < map->children.size(); i += 2) {
    const yaml::Node* k = Deref(map->children[i]);
    if (k != nullptr && k->kind == yaml::Kind::kScalar && k->value == key) return Deref(map->children[i + 1]);
  }
  return nullptr;
}

bool IsWriteTool(std::string_view tool) {
  return tool == "Write" || tool == "Edit" || tool == "MultiEdit" || tool == "NotebookEdit";
}

constexpr std::string_view kDropClasses[] = {"parse_capped", "parse_failed", "parse_opaque", "body_dyn"};
constexpr std::string_view kSessionWritten[] = {"true", "false", "unknown"};
constexpr std::string_view kWithheld[] = {"shadow", "not_session_written", "session_unknown", "budget_at_judge"};

}  // namespace

Result<std::string> ParseMode(std::string_view text) {
  if (text.empty() || text == "off") return std::string("off");
  if (text == "shadow" || text == "raise") return std::string(text);
  return Fail(Error(fmt::format("{}: \"{}\" is not off|shadow|raise", kModeKey, configtext::Show(text))));
}

Result<std::string> ModeFromFile(std::string path) {
  if (path.empty()) path = paths::Join({paths::ConfigDir(), "config.yaml"});
  Result<std::string> text = safeopen::ReadFileNoFollow(path, static_cast<int64_t>(kMaxConfigBytes));
  if (!text) {
    if (IsNotExist(text.error())) return std::string("off");
    return Fail(text.error());
  }
  Result<yaml::Stream> doc = yaml::ParseFirst(*text);
  if (!doc) return Fail(Wrap(cloud::RedactYAMLError(doc.error()), std::string(kModeKey)));
  if (doc->documents.empty()) return std::string("off");
  const yaml::Node* mode = Member(Member(doc->documents.front().root(), "script_read"), "mode");
  if (mode == nullptr || mode->kind != yaml::Kind::kScalar || mode->tag == "!!null") return std::string("off");
  return ParseMode(mode->value);
}

std::string_view RaiseEffect(std::string_view mode) {
  if (mode == "raise") return "partial: raises on session-written files only";
  if (mode == "shadow") return "shadow: body evaluated, nothing applied";
  return "off";
}

void SessionWrites::Note(std::string_view session, std::string_view path) {
  if (session.empty() || path.empty()) return;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(std::string(session));
  if (it != sessions_.end()) {
    order_.splice(order_.begin(), order_, it->second);
  } else {
    while (order_.size() >= kMaxSessions) {
      sessions_.erase(order_.back().key);
      order_.pop_back();
    }
    order_.push_front(Set{std::string(session), {}, {}});
    sessions_[std::string(session)] = order_.begin();
  }
  Set& s = order_.front();
  if (auto p = s.paths.find(std::string(path)); p != s.paths.end()) {
    s.order.splice(s.order.begin(), s.order, p->second);
    return;
  }
  while (s.order.size() >= kMaxPaths) {
    s.paths.erase(s.order.back());
    s.order.pop_back();
  }
  s.order.push_front(std::string(path));
  s.paths[s.order.front()] = s.order.begin();
}

bool SessionWrites::Has(std::string_view session, std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(std::string(session));
  return it != sessions_.end() && it->second->paths.contains(std::string(path));
}

std::size_t SessionWrites::SessionCount() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::optional<std::string> Handle::Result() const {
  std::lock_guard lock(mu_);
  if (!done_) return std::nullopt;
  return reason_;
}

void Handle::Finish(std::string reason) {
  std::lock_guard lock(mu_);
  reason_ = std::move(reason);
  done_ = true;
}

ScriptRead::ScriptRead(std::string mode, std::shared_ptr<execconfirm::ExecConfirmStore> store, std::string ledger_path,
                       std::function<std::string(const hookwire::Event&)> session_id)
    : store_(std::move(store)), ledger_path_(std::move(ledger_path)), session_id_(std::move(session_id)) {
  mode_.store(std::make_shared<const std::string>(std::move(mode)));
}

ScriptRead::~ScriptRead() { Stop(); }

std::string ScriptRead::Mode() const {
  std::shared_ptr<const std::string> m = mode_.load();
  return m ? *m : std::string("off");
}

void ScriptRead::SetMode(std::string mode) { mode_.store(std::make_shared<const std::string>(std::move(mode))); }

void ScriptRead::Spawn(std::function<void()> task) {
  {
    std::lock_guard lock(inflight_mu_);
    ++inflight_;
  }
  // Each task holds the state (and through it the ledger), so nothing it
  // touches is freed under it; teardown waits for it, bounded, before the
  // ledger closes.
  std::thread([self = shared_from_this(), task = std::move(task)] {
    task();
    std::lock_guard lock(self->inflight_mu_);
    --self->inflight_;
    self->inflight_cv_.notify_all();
  }).detach();
}

bool ScriptRead::WaitIdle(std::chrono::nanoseconds d) {
  std::unique_lock lock(inflight_mu_);
  return inflight_cv_.wait_for(lock, d, [this] { return inflight_ == 0; });
}

std::shared_ptr<Handle> ScriptRead::Start(const hookwire::Event& evt, bool words_parsed,
                                          const std::vector<hookwire::CommandWord>& words) {
  if (Mode() == "off") return nullptr;
  if (!words_parsed || words.empty() || evt.phase == "post") return nullptr;
  std::optional<std::vector<std::string>> argv = hookverdict::ScriptInvocationArgv(evt.declared_command, words);
  if (!argv) return nullptr;
  const scriptread::Classification c = scriptread::Classify(*argv);
  if (c.kind.empty() && c.reason.empty()) return nullptr;
  auto h = std::make_shared<Handle>(std::move(*argv));
  // No body reader on this build: a literal script ends "unsupported_os".
  h->Finish(c.reason.empty() ? std::string(scriptread::kReasonUnsupportedOS) : c.reason);
  Spawn([this, h, evt] { Record(h, evt); });
  return h;
}

void ScriptRead::Record(const std::shared_ptr<Handle>& h, const hookwire::Event& evt) {
  const std::string reason = h->Result().value_or("");
  {
    std::lock_guard lock(tally_mu_);
    ++tally_.reasons[reason];
    if (reason == "budget") ++tally_.budget_misses;
  }
  if (!store_) return;
  execconfirm::ScriptRead row;
  const auto now = std::chrono::system_clock::now();
  row.hook_anchor = !evt.tool_use_id.empty()
                        ? evt.tool_use_id
                        : fmt::format("{}:{}:{}", evt.session_id, evt.parent_pid,
                                      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  row.session_uuid = session_id_ ? session_id_(evt) : std::string();
  row.hook_pid = evt.parent_pid;
  row.created_at = now;
  row.expires_at = now + kRetention;
  row.reason = reason;
  std::optional<execconfirm::ScriptReadEffect> first;
  {
    std::lock_guard lock(h->effect_mu);
    first = h->effect;
  }
  if (first) {
    row.rule_ids = first->rule_ids;
    row.line = first->line;
    row.applied = first->applied;
    row.withheld = first->withheld;
    row.dropped = first->dropped;
  }
  Result<int64_t> id = store_->InsertScriptRead(row);
  if (!id) {
    std::lock_guard lock(tally_mu_);
    if (Is(id.error(), execconfirm::ErrExecConfirmDuplicate)) {
      ++tally_.rows_duplicate;
      return;
    }
    ++tally_.row_errors;
    hooklog::Throttled("script read: row not written: {}", id.error().Text());
    return;
  }
  {
    std::lock_guard lock(tally_mu_);
    ++tally_.rows_written;
  }
  std::optional<execconfirm::ScriptReadEffect> now_effect;
  {
    std::lock_guard lock(h->effect_mu);
    h->recorded = true;
    now_effect = h->effect;
  }
  const bool changed = now_effect && (!first || now_effect->rule_ids != first->rule_ids ||
                                      now_effect->withheld != first->withheld || now_effect->applied != first->applied ||
                                      now_effect->line != first->line || now_effect->dropped != first->dropped);
  if (changed) {
    if (auto up = store_->UpdateScriptReadEffect(row.hook_anchor, *now_effect); !up) {
      hooklog::Throttled("script read: effect not filed: {}", up.error().Text());
    }
  }
}

void ScriptRead::SetEffect(const std::shared_ptr<Handle>& h, const hookwire::Event& evt,
                           execconfirm::ScriptReadEffect effect) {
  bool recorded = false;
  {
    std::lock_guard lock(h->effect_mu);
    h->effect = effect;
    recorded = h->recorded;
  }
  if (!recorded || !store_ || evt.tool_use_id.empty()) return;
  Spawn([this, anchor = evt.tool_use_id, effect = std::move(effect)] {
    if (auto up = store_->UpdateScriptReadEffect(anchor, effect); !up) {
      hooklog::Throttled("script read: effect not filed: {}", up.error().Text());
    }
  });
}

std::optional<cloud::ScriptReadResult> ScriptRead::Apply(const std::shared_ptr<Handle>& h,
                                                         const hookwire::Event& evt) {
  if (!h) return std::nullopt;
  const std::string mode = Mode();
  if (mode == "off") return std::nullopt;
  std::optional<std::string> reason = h->Result();
  if (!reason) {
    {
      std::lock_guard lock(tally_mu_);
      ++tally_.budget_at_judge;
    }
    execconfirm::ScriptReadEffect e;
    e.withheld = "budget_at_judge";
    SetEffect(h, evt, std::move(e));
    if (mode != "raise") return std::nullopt;
    cloud::ScriptReadResult r;
    r.reason = "budget_at_judge";
    r.withheld = "budget_at_judge";
    return r;
  }
  // No body is read on this build, so no read ends "read" and no finding of
  // a body is ever evaluated or applied.
  if (mode != "raise") return std::nullopt;
  cloud::ScriptReadResult r;
  r.reason = *reason;
  return r;
}

void ScriptRead::ObserveWrite(const hookwire::Event& evt, std::string_view cloud_session_id,
                              const std::vector<std::string>& written) {
  if (Mode() == "off" || !IsWriteTool(evt.tool_name) || cloud_session_id.empty()) return;
  for (const std::string& p : written) writes_.Note(cloud_session_id, p);
}

void ScriptRead::StartSweeper(std::chrono::nanoseconds interval) {
  if (!store_ || sweeper_.joinable()) return;
  sweeper_ = std::jthread([store = store_, interval](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    for (;;) {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, st, interval, [] { return false; }); st.stop_requested()) return;
      if (auto n = store->Sweep(std::chrono::system_clock::now()); !n) {
        hooklog::Throttled("script read: sweep: {}", n.error().Text());
      }
    }
  });
}

void ScriptRead::Stop() {
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
}

Tally ScriptRead::TallySnapshot() const {
  std::lock_guard lock(tally_mu_);
  return tally_;
}

std::string ScriptRead::HealthJSON() const {
  const std::string mode = Mode();
  const Tally t = TallySnapshot();
  json::Writer w;
  w.BeginObject();
  w.StringField("mode", mode);
  w.StringField("raise_effect", RaiseEffect(mode));
  w.Key("reasons");
  w.BeginObject();
  std::map<std::string, std::uint64_t> reasons = t.reasons;
  for (std::string_view r : scriptread::Reasons()) reasons.try_emplace(std::string(r), 0);
  // The fixed words in their reporting order, then any other.
  for (std::string_view r : scriptread::Reasons()) w.UintField(r, reasons.at(std::string(r)));
  for (const auto& [k, v] : reasons) {
    bool fixed = false;
    for (std::string_view r : scriptread::Reasons()) fixed = fixed || r == k;
    if (!fixed) w.UintField(k, v);
  }
  w.EndObject();
  w.UintField("memo_hits", t.memo_hits);
  w.UintField("budget_misses", t.budget_misses);
  w.UintField("rows_written", t.rows_written);
  w.UintField("row_errors", t.row_errors);
  w.UintField("rows_duplicate", t.rows_duplicate);
  if (store_) w.StringField("ledger", ledger_path_);
  w.UintField("session_written_sessions", writes_.SessionCount());
  w.Key("judge");
  w.BeginObject();
  w.UintField("budget_at_judge", t.budget_at_judge);
  w.Key("body_dropped");
  w.BeginObject();
  for (std::string_view k : kDropClasses) w.UintField(k, 0);
  w.EndObject();
  w.Key("would_raise");
  w.BeginObject();
  for (std::string_view k : kSessionWritten) w.UintField(k, 0);
  w.EndObject();
  w.UintField("applied", 0);
  w.Key("raise_withheld");
  w.BeginObject();
  for (std::string_view k : kWithheld) w.UintField(k, 0);
  w.EndObject();
  w.Key("by_rule");
  w.BeginObject();
  w.EndObject();
  w.UintField("body_changed_at_recheck", 0);
  w.EndObject();
  w.EndObject();
  auto out = w.Finish();
  return out ? *out : std::string("{}");
}

std::vector<std::string> SessionWrittenPaths(const hookwire::Event& evt, std::string_view tmp_dir) {
  if (!IsWriteTool(evt.tool_name) || evt.tool_input.empty()) return {};
  auto doc = json::Parse(evt.tool_input);
  if (!doc || !doc->Root().IsObject()) return {};
  const std::string& cwd = !evt.cwd.empty() ? evt.cwd : evt.project_dir;
  std::vector<std::string> out;
  for (const axrmap::Mapped& m : axrmap::MapToolUse(evt.tool_name, doc->Root(), cwd, evt.home, tmp_dir)) {
    if (m.record.Capability() == "fs:write" && !m.display.path.empty()) out.push_back(m.display.path);
  }
  return out;
}

}  // namespace tovra::hookscript
