#include "internal/daemon/agentident_status.h"

#include <algorithm>
#include <set>

#include "internal/agentident/wire_labels.h"
#include "internal/json/writer.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::daemon {
namespace {

std::string Seconds(std::chrono::system_clock::time_point t) {
  return textfmt::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

std::string CodeIdentity(std::string_view team, std::string_view signing, std::string_view exe) {
  if (!team.empty()) return std::string(team) + ":" + std::string(signing);
  return std::string(exe);
}

std::string_view AccessWord(std::string_view service) {
  if (service == "kTCCServiceAccessibility") return "accessibility";
  if (service == "kTCCServiceScreenCapture") return "screen_recording";
  return {};
}

}  // namespace

TCCCache::TCCCache(Reader read, Now now) : read_(std::move(read)), now_(std::move(now)) {
  if (!read_) read_ = ReadSystemTCCGrants;
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

std::pair<std::vector<TCCGrant>, std::optional<Error>> TCCCache::Get() {
  std::lock_guard l(mu_);
  const auto now = now_();
  if (at_ && now - *at_ < kTCCCacheFor) return {grants_, err_};
  Result<std::vector<TCCGrant>> r = read_();
  at_ = now;
  if (r) {
    grants_ = std::move(*r);
    err_.reset();
  } else {
    grants_.clear();
    err_ = r.error();
  }
  return {grants_, err_};
}

Result<std::vector<TCCGrant>> ReadSystemTCCGrants() { return Fail(kErrTCCMacOSOnly); }

std::vector<std::string> UIAccessFor(const std::vector<TCCGrant>& grants, std::string_view signing_id,
                                     std::string_view exe) {
  std::set<std::string> words;
  for (const TCCGrant& g : grants) {
    const std::string_view word = AccessWord(g.service);
    if (word.empty() || g.client.empty()) continue;
    bool match = false;
    if (g.client_type == 0) {
      match = !signing_id.empty() && signing_id == g.client;
    } else if (g.client_type == 1 && !exe.empty()) {
      std::string_view client = g.client;
      if (client.ends_with('/')) client.remove_suffix(1);
      match = exe == client || (exe.size() > client.size() && exe.starts_with(client) && exe[client.size()] == '/');
    }
    if (match) words.emplace(word);
  }
  return {words.begin(), words.end()};
}

std::optional<std::string> IdentStatusSnapshot(AgentIdentState* state, TCCCache& tcc) {
  if (state == nullptr) return std::nullopt;
  const std::map<std::string, std::uint64_t> counters = state->tracker().Counters();
  const std::vector<agentident::Adoption> adopted = state->tracker().Snapshot();
  const std::vector<agentident::Exclusion> excluded = state->tracker().Exclusions();
  std::vector<TCCGrant> grants;
  std::optional<Error> tcc_err;
  if (!adopted.empty()) std::tie(grants, tcc_err) = tcc.Get();

  std::uint64_t untracked = 0;
  if (auto it = counters.find("hook_frames_untracked"); it != counters.end()) untracked = it->second;
  std::uint64_t without_frames = 0;

  json::Writer trees;
  trees.BeginArray();
  for (const agentident::Adoption& a : adopted) {
    std::vector<std::string> access = UIAccessFor(grants, a.Root.SigningID, a.Root.Exe);
    std::string caveat = a.Label.Caveat;
    if (!access.empty() && caveat.empty()) caveat = std::string(agentident::kUICaveat);
    if (a.HookFrames == 0) ++without_frames;
    trees.BeginObject();
    trees.IntField("root_pid", a.Root.PID);
    trees.IntField("root_start_us", a.Root.StartUs);
    trees.IntField("talker_pid", a.TalkerPID);
    trees.StringField("code_identity", CodeIdentity(a.Root.TeamID, a.Root.SigningID, a.Root.Exe));
    trees.StringField("model_host", a.Host);
    trees.StringField("lane", a.Lane);
    trees.StringField("attribution", a.Attribution);
    trees.StringField("tier", a.Tier);
    trees.StringField("label", a.Label.Display, json::Omit::kEmpty);
    trees.StringField("label_source", a.Label.Source, json::Omit::kEmpty);
    trees.StringField("caveat", caveat, json::Omit::kEmpty);
    trees.BoolField("boundary_talker", a.BoundaryTalker);
    trees.StringField("adopted_at", Seconds(a.AdoptedAt));
    if (!access.empty()) {
      trees.Key("ui_access");
      trees.BeginArray();
      for (const std::string& w : access) trees.String(w);
      trees.EndArray();
    }
    trees.UintField("hook_frames", a.HookFrames);
    if (a.HookFrames > 0) trees.StringField("last_hook_frame", Seconds(a.LastHookFrame));
    trees.EndObject();
  }
  trees.EndArray();

  json::Writer w;
  w.BeginObject();
  w.BoolField("track_root", state->track_root.load());
  w.BoolField("execwarden_auth", state->exec_warden_auth.load());
  w.BoolField("wire_gate_open", agentident::kWireGateOpen);
  w.Key("counters");
  w.BeginObject();
  for (const auto& [name, n] : counters) w.UintField(name, n);
  w.EndObject();
  w.UintField("track_root_sent", state->track_root_sent.load());
  w.UintField("track_root_failed", state->track_root_failed.load());
  w.UintField("track_root_no_capability", state->track_root_no_cap.load());
  w.Key("adopted");
  w.Raw(trees.Text());
  w.Key("excluded");
  w.BeginArray();
  for (const agentident::Exclusion& x : excluded) {
    w.BeginObject();
    w.IntField("root_pid", x.RootPID);
    w.StringField("code_identity", CodeIdentity(x.TeamID, x.SigningID, x.Exe));
    w.StringField("model_host", x.Host);
    w.StringField("reason", x.Reason);
    w.UintField("hits", x.Hits);
    w.StringField("last_at", Seconds(x.LastAt));
    w.EndObject();
  }
  w.EndArray();
  if (tcc_err) w.StringField("ui_access_unknown", tcc_err->Text());
  w.UintField("trees_without_hook_frames", without_frames);
  w.UintField("hook_frames_untracked", untracked);
  w.EndObject();
  Result<std::string> out = w.Finish();
  if (!out) return std::nullopt;
  return *out;
}

}  // namespace tovra::daemon
