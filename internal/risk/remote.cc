#include "internal/risk/remote.h"

#include <array>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "internal/classify/engine.h"
#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/json/writer.h"
#include "internal/log/log.h"
#include "internal/outbound/rules.h"
#include "internal/outbound/url.h"
#include "internal/risk/resolved_paths.h"
#include "internal/textfmt/ascii.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::risk {
namespace {

constexpr std::string_view kRedactionMarker = "[tovra:redacted:unmaskable-secret-detected]";

struct Category {
  std::string_view name;
  std::vector<std::string_view> words;
};

const std::vector<Category>& Categories() {
  static const auto* c = new std::vector<Category>{
      {"pii_sensitive", {"ssn", "social_security", "passport", "tax_id", "national_id", "drivers_license", "sin_number"}},
      {"pii", {"email", "phone", "first_name", "last_name", "full_name", "home_address", "date_of_birth", "dob",
               "ip_address", "username", "user_name"}},
      {"financial", {"credit_card", "card_number", "card_num", "cvv", "cvc", "bank_account", "account_number",
                     "routing_number", "iban", "swift", "billing"}},
      {"health", {"medical", "diagnosis", "prescription", "patient", "health_record", "hipaa", "treatment",
                  "medication"}},
      {"auth", {"password", "passwd", "api_key", "apikey", "secret", "secret_key", "token", "access_token",
                "refresh_token", "credential", "private_key", "aws_secret", "auth_token", "session_token"}},
      {"legal", {"contract", "nda", "legal_hold", "subpoena", "litigation", "attorney"}}};
  return *c;
}

const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& ResourceTypes() {
  static const auto* t = new std::vector<std::pair<std::string_view, std::vector<std::string_view>>>{
      {"database", {"postgres", "postgresql", "mysql", "sqlite", "mongo", "mongodb", "redis", "database", "db"}},
      {"file", {"filesystem", "fs", "file"}},
      {"repository", {"github", "gitlab", "bitbucket", "git"}},
      {"channel", {"slack", "discord", "teams", "telegram"}},
      {"secret_store", {"vault", "secrets"}},
      {"cloud_service", {"aws", "gcp", "azure"}},
      {"object_store", {"s3"}},
      {"document", {"notion", "confluence"}},
      {"issue_tracker", {"jira", "linear"}},
      {"email", {"email", "smtp"}},
      {"external_api", {"fetch", "http", "network"}},
      {"web_page", {"browser"}}};
  return *t;
}

constexpr std::array<std::string_view, 17> kResourceIDKeys = {
    "path", "url", "uri", "table", "database", "db", "repository", "repo", "channel", "bucket",
    "file", "filename", "resource", "endpoint", "collection", "queue", "topic"};

std::string Lower(std::string_view s) { return textfmt::LowerASCII(s); }

std::string Sanitize(std::string_view s) {
  std::string out = Lower(s);
  for (char& c : out) {
    if (c == ':' || c == '-' || c == ' ' || c == '/') c = '_';
  }
  return out;
}

std::string_view ClassifyKey(std::string_view key) {
  std::string norm = Lower(key);
  for (char& c : norm) {
    if (c == '-') c = '_';
  }
  for (const auto& cat : Categories()) {
    for (auto w : cat.words) {
      if (norm.find(w) != std::string::npos) return cat.name;
    }
  }
  return {};
}

int SensitivityOf(std::string_view category) {
  if (category == "auth") return 4;
  if (category == "health" || category == "financial" || category == "pii_sensitive") return 3;
  if (category == "pii") return 2;
  if (category == "legal" || category == "internal") return 1;
  return 0;
}

// The field extractor's own engine, built once; null when building failed.
const classify::Engine* FieldEngine() {
  static const classify::Engine* engine = [] () -> const classify::Engine* {
    auto e = classify::NewEngine();
    if (!e) return nullptr;
    return e->release();
  }();
  return engine;
}

struct EventResponse {
  std::string event_id;
  std::int64_t score = 0;
  std::string risk_level;
  std::vector<std::string> violations;
  std::string reasoning;
  std::string scoring_source;
  std::vector<std::string> compliance_refs;
  std::vector<std::string> mitigations;
  std::vector<std::string> behavioral_flags;
  std::string score_decomposition;
  std::optional<double> gnn_score;
  std::optional<double> confidence;
};

Result<EventResponse> DecodeResponse(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return std::unexpected(doc.error());
  EventResponse r;
  std::string decomposition;
  json::Fields f("eventResponse");
  f.String("event_id", &r.event_id)
      .Int("score", &r.score)
      .String("risk_level", &r.risk_level)
      .StringList("violations", &r.violations)
      .String("reasoning", &r.reasoning)
      .String("scoring_source", &r.scoring_source)
      .StringList("compliance_refs", &r.compliance_refs)
      .StringList("mitigations", &r.mitigations)
      .StringList("behavioral_flags", &r.behavioral_flags)
      .Raw("score_decomposition", &decomposition)
      .OptDouble("gnn_score", &r.gnn_score)
      .OptDouble("confidence", &r.confidence);
  if (auto st = f.Decode(doc->Root()); !st) return std::unexpected(st.error());
  if (!doc->Root().IsObject()) return Fail(Error("remote risk: response is not a JSON object"));
  if (decomposition != "null") r.score_decomposition = decomposition;
  return r;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The next hop of a redirect: an absolute URL, or an absolute path on the
// current origin. Other relative forms are refused rather than guessed.
Result<outbound::URL> RedirectTarget(const outbound::URL& current, std::string_view location) {
  auto loc = outbound::ParseURL(location);
  if (!loc) return std::unexpected(loc.error());
  if (!loc->scheme.empty()) return *loc;
  if (loc->has_authority || !loc->path.starts_with("/")) {
    return Fail(Error("remote risk: unsupported redirect location"));
  }
  outbound::URL next = current;
  next.path = loc->path;
  next.has_query = loc->has_query;
  next.query = loc->query;
  next.has_fragment = false;
  next.fragment.clear();
  return next;
}

}  // namespace

std::string MaskContent(std::string_view text) {
  const classify::Engine* e = FieldEngine();
  if (e == nullptr) return std::string(kRedactionMarker);
  return e->ScanAndMask(text).content;
}

std::string RemoteActionName(std::string_view server_name, std::string_view tool, const EventContext* ctx) {
  if (ctx != nullptr && !ctx->canonical_action.empty()) return ctx->canonical_action;
  if (ctx != nullptr && !ctx->tool_name.empty()) {
    return fmt::format("mcp:{}:{}.invoke", ctx->server_name, ctx->tool_name);
  }
  return fmt::format("mcp:{}:{}.invoke", Sanitize(server_name), Sanitize(tool));
}

std::vector<ClassifiedField> ExtractFields(std::string_view args) {
  std::vector<ClassifiedField> out;
  if (args.empty() || args == "{}") return out;
  auto doc = json::Parse(args);
  if (!doc || !doc->Root().IsObject()) return out;
  auto add = [&](ClassifiedField f) {
    for (const auto& o : out) {
      if (o == f) return;
    }
    out.push_back(std::move(f));
  };
  for (auto m : doc->Root().Members()) {
    auto cat = ClassifyKey(m.key);
    if (!cat.empty()) add({std::string(m.key), std::string(cat)});
  }
  if (const classify::Engine* e = FieldEngine()) {
    for (const auto& f : e->Scan(args)) {
      if (f.confidence >= classify::kLikely) add({f.rule_id, f.klass});
    }
  }
  return out;
}

TargetInfo ExtractTarget(std::string_view server_name, std::string_view, std::string_view args,
                         const std::vector<ClassifiedField>& fields) {
  TargetInfo t;
  const std::string name = Lower(server_name);
  for (const auto& [type, words] : ResourceTypes()) {
    for (auto w : words) {
      if (name == w) t.resource_type = type;
    }
    if (!t.resource_type.empty()) break;
  }
  if (t.resource_type.empty()) {
    for (const auto& [type, words] : ResourceTypes()) {
      for (auto w : words) {
        if (name.find(w) != std::string::npos) {
          t.resource_type = type;
          break;
        }
      }
      if (!t.resource_type.empty()) break;
    }
  }
  if (t.resource_type.empty()) t.resource_type = "service";
  t.sensitivity_level = 1;
  for (const auto& f : fields) t.sensitivity_level = std::max(t.sensitivity_level, SensitivityOf(f.classification));
  if (!args.empty() && args != "{}") {
    if (auto doc = json::Parse(args); doc && doc->Root().IsObject()) {
      for (auto key : kResourceIDKeys) {
        auto v = doc->Root().FindExact(key);
        if (v && v->IsString() && !v->String().empty()) {
          t.resource_id = std::string(v->String());
          break;
        }
      }
    }
  }
  return t;
}

RemoteScorer::RemoteScorer(clock::Clock& clock, RemoteConfig config, RemoteScorerOptions options)
    : clock_(clock), config_(std::move(config)), client_(std::move(options.client)), masker_(std::move(options.masker)) {
  if (!client_) client_ = NewCurlClient(config_.GetTimeout());
  if (!masker_) masker_ = MaskContent;
}

Result<outbound::Response> RemoteScorer::Exchange(std::string body) const {
  outbound::Rules rules{outbound::SameOrigin(config_.url)};
  auto req = outbound::NewRequest({}, "POST", config_.url + "/events", std::move(body), rules);
  if (!req) return Fail(Wrap(req.error(), "remote risk: failed to create request"));
  (void)req->header.Set("Content-Type", "application/json");
  if (!config_.api_key.empty()) (void)req->header.Set("X-API-Key", config_.api_key);
  auto policy = outbound::CheckRedirect(rules);
  // The time-out bounds each hop in the client; a chain gets no new hop once
  // the whole time-out is spent.
  const auto started = clock_.Now();
  for (std::size_t via = 1;; ++via) {
    if (via > 1 && clock::Since(clock_, started) >= config_.GetTimeout()) {
      return Fail(Error(fmt::format("request timed out after {}ms", config_.GetTimeout().count())));
    }
    auto resp = client_->Do(*req);
    if (!resp) return resp;
    const std::string location = resp->header.Get("Location");
    if (!IsRedirect(resp->status) || location.empty()) return resp;
    auto target = RedirectTarget(req->url, location);
    if (!target) return std::unexpected(target.error());
    outbound::Request next = *req;
    next.url = std::move(*target);
    if (resp->status != 307 && resp->status != 308) {
      next.method = "GET";
      next.body.reset();
      next.header.Del("Content-Type");
    }
    if (auto st = policy(next, via); !st) return std::unexpected(st.error());
    *req = std::move(next);
  }
}

Score RemoteScorer::EnhanceScore(const Score& local, std::string_view tool, std::string_view args,
                                 std::string_view agent_id, std::string_view server_name,
                                 const EventContext* ctx) const {
  const auto now = clock_.Now().wall;
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::string action = RemoteActionName(server_name, tool, ctx);

  // Nothing of the agent's text leaves unmasked: the parameters and the
  // resource id come from the masked arguments; field names and rule ids
  // come from the local scan.
  std::string masked = masker_(StripResolvedPaths(args));
  if (auto doc = json::Parse(masked); !doc || !doc->Root().IsObject()) masked = "{}";
  const std::vector<ClassifiedField> fields = ExtractFields(args);
  const TargetInfo target = ExtractTarget(server_name, tool, masked, fields);

  json::Writer w(json::WriterOptions{.escape_html = false});
  w.BeginObject();
  w.StringField("event_id", fmt::format("{}:{}:{}", server_name, tool, now_ms));
  w.StringField("customer_id", config_.customer_id);
  w.StringField("agent_id", agent_id, json::Omit::kEmpty);
  w.StringField("action", action);
  if (!fields.empty()) {
    w.Key("data_fields_accessed");
    w.BeginArray();
    for (const auto& f : fields) {
      w.BeginObject();
      w.StringField("field", f.field);
      w.StringField("classification", f.classification);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("metadata");
  w.BeginObject();
  w.StringField("local_level", local.level);
  w.IntField("local_score", local.value);
  w.EndObject();
  w.StringField("timestamp", textfmt::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(now)));
  if (ctx != nullptr && !ctx->agent_id.empty()) {
    w.Key("agent");
    w.BeginObject();
    w.StringField("agent_id", ctx->agent_id);
    w.StringField("agent_type", ctx->agent_type.empty() ? "generic" : ctx->agent_type);
    w.StringField("framework", "tovra-proxy");
    w.EndObject();
  }
  if (ctx != nullptr && !ctx->session_id.empty()) {
    w.Key("session");
    w.BeginObject();
    w.StringField("session_id", ctx->session_id);
    w.EndObject();
  }
  w.Key("target");
  w.BeginObject();
  w.StringField("resource_type", target.resource_type);
  w.StringField("resource_id", target.resource_id, json::Omit::kEmpty);
  w.IntField("sensitivity_level", target.sensitivity_level);
  w.EndObject();
  w.RawField("parameters", masked);
  if (ctx != nullptr) {
    w.Key("mcp_context");
    w.BeginObject();
    w.StringField("server_name", ctx->server_name);
    w.StringField("transport", ctx->transport, json::Omit::kEmpty);
    w.BoolField("is_verified", ctx->is_verified);
    w.StringField("tool_name", ctx->tool_name, json::Omit::kEmpty);
    w.EndObject();
    if (!ctx->preceding_actions.empty()) {
      w.Key("preceding_actions");
      w.BeginArray();
      for (const auto& a : ctx->preceding_actions) w.String(a);
      w.EndArray();
    }
  }
  w.EndObject();
  auto body = w.Finish();
  if (!body) {
    log::Debug("remote risk: failed to encode request: {}", body.error().Text());
    return local;
  }
  const std::size_t request_bytes = body->size();
  log::Info("remote risk API request: action={} bytes={}", action, request_bytes);

  auto resp = Exchange(std::move(*body));
  if (!resp) {
    if (resp.error().Text().starts_with("remote risk: failed to create request")) {
      log::Debug("{}", resp.error().Text());
    } else {
      log::Warn("remote risk: API unreachable, falling back to local score: {}", resp.error().Text());
    }
    return local;
  }
  log::Info("remote risk API response [{}]: action={} bytes={}", resp->status, action, resp->body.size());
  if (resp->status != 200) {
    log::Warn("remote risk: API returned {}, falling back to local score", resp->status);
    return local;
  }
  auto decoded = DecodeResponse(resp->body);
  if (!decoded) {
    log::Warn("remote risk: failed to parse response, falling back to local score: {}", decoded.error().Text());
    return local;
  }
  const EventResponse& r = *decoded;
  log::Info("remote risk: action={} local={} remote={}", action, local.value, r.score);

  Score out;
  out.reasons = local.reasons;
  for (const auto& v : r.violations) out.reasons.push_back(v);
  if (!r.reasoning.empty()) out.reasons.push_back("remote: " + r.reasoning);
  out.level = r.risk_level.empty() ? local.level : r.risk_level;
  out.value = std::max<std::int64_t>(local.value, r.score) > INT32_MAX
                  ? INT32_MAX
                  : static_cast<int>(std::max<std::int64_t>(local.value, r.score));
  out.base_score = local.base_score;
  out.arg_boost = local.arg_boost;
  out.behavior_boost = local.behavior_boost;
  auto enrichment = std::make_shared<RemoteEnrichment>();
  enrichment->event_id = r.event_id;
  enrichment->scoring_source = r.scoring_source;
  enrichment->compliance_refs = r.compliance_refs;
  enrichment->behavioral_flags = r.behavioral_flags;
  enrichment->score_decomposition = r.score_decomposition;
  enrichment->gnn_score = r.gnn_score;
  enrichment->confidence = r.confidence;
  enrichment->mitigations = r.mitigations;
  out.remote_enrichment = std::move(enrichment);
  log::Debug("remote risk: local={} → remote={} (final={})", local.value, r.score, out.value);
  return out;
}

std::unique_ptr<RemoteScorer> NewRemoteScorer(clock::Clock& clock, const RemoteConfig* config,
                                              RemoteScorerOptions options) {
  if (config == nullptr || !config->enabled || config->url.empty()) return nullptr;
  auto url = outbound::ParseURL(config->url);
  Status st = url ? outbound::CheckURL(*url) : Status(std::unexpected(url.error()));
  if (st) st = outbound::NoUserinfo(*url);
  if (st) st = outbound::HTTPSOrLoopback(*url);
  if (!st) {
    // The URL itself may carry credentials: only its reason is named.
    log::Warn("remote risk API refused: risk_api.url must be https, or http to a loopback address ({}); "
              "scoring stays local",
              st.error().Text());
    return nullptr;
  }
  log::Info("remote risk API configured: {}", config->url);
  return std::make_unique<RemoteScorer>(clock, *config, std::move(options));
}

}  // namespace tovra::risk
