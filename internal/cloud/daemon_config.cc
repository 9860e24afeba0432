#include "internal/cloud/daemon_config.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "internal/cloud/config_integrity.h"
#include "internal/cloud/config_nodes.h"
#include "internal/configtext/show.h"
#include "internal/log/log.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/safeopen/safeopen.h"
#include "internal/textfmt/quote.h"
#include "internal/yaml/decode.h"
#include "internal/yaml/parse.h"
#include "internal/yaml/type_error.h"

namespace tovra::cloud {
namespace {

using yaml::Node;

bool IsNullValue(const Node* n) { return n == nullptr || n->IsNull(); }

std::string Quoted(std::string_view raw) { return textfmt::QuoteText(configtext::Show(raw)); }

// A refusal of local_mode, policy_source or execwarden.auth: it ends the
// decode, and the one written first in the file is the one reported.
struct StrictFailure {
  size_t offset = 0;
  Error error;
};

// N of a message "line N: ...", 0 when there is none.
int LineOf(std::string_view message) {
  constexpr std::string_view kPrefix = "line ";
  if (!message.starts_with(kPrefix)) return 0;
  int n = 0;
  for (size_t i = kPrefix.size(); i < message.size() && message[i] >= '0' && message[i] <= '9'; ++i) {
    n = n * 10 + (message[i] - '0');
    if (n > 100000000) break;
  }
  return n;
}

class DocumentDecoder {
 public:
  explicit DocumentDecoder(DaemonConfig& cfg) : cfg_(cfg) {}

  Status Decode(const Node* root) {
    if (IsNullValue(root)) return {};
    const Node* mapping = decoder_.Mapping(root, "daemon config");
    if (mapping != nullptr) Record(*mapping);
    if (strict_) return Fail(strict_->error);
    if (decoder_.ok()) return {};
    // The record's fields are asked for in its own order; the file's
    // mismatches are reported in the file's order.
    std::vector<std::string> errors = decoder_.errors();
    std::stable_sort(errors.begin(), errors.end(), [](const std::string& a, const std::string& b) {
      return LineOf(a) < LineOf(b);
    });
    return Fail(yaml::MakeTypeError(std::move(errors)));
  }

 private:
  void Strict(const Node& node, Error error) {
    if (!strict_ || node.start.offset < strict_->offset) {
      strict_ = StrictFailure{node.start.offset, std::move(error)};
    }
  }

  void LocalMode(const Node* n) {
    if (IsNullValue(n)) return;
    if (n->IsScalar() && n->tag == "!!bool" && (n->value == "true" || n->value == "false")) {
      cfg_.local_mode.value = n->value == "true";
      return;
    }
    Strict(*n, Errorf("local_mode must be exactly `true` or `false`, got {} (quoted \"true\", 1/0, "
                      "and yes/no/on/off are all refused: this key disables cloud reporting, so it "
                      "may not be ambiguous)",
                      Quoted(n->value)));
  }

  void PolicySourceField(const Node* n) {
    if (IsNullValue(n)) return;
    if (!n->IsScalar() || n->tag != "!!str") {
      Strict(*n, Errorf(R"(policy_source must be a string "legacy" or "pack", got {} value {})",
                        ShownTag(*n), Quoted(n->value)));
      return;
    }
    Result<std::string> parsed = ParsePolicySource(n->value);
    if (!parsed) {
      Strict(*n, parsed.error());
      return;
    }
    cfg_.policy_source.value = *parsed;
  }

  void ExecWarden(const Node* n) {
    const Node* m = decoder_.Mapping(n, "exec warden config");
    if (m == nullptr) return;
    yaml::Record rec(decoder_, *m, "exec warden config");
    const Node* auth = rec.Field("auth");
    if (IsNullValue(auth)) return;
    if (auth->IsScalar() && auth->tag == "!!str") {
      if (auth->value == "on" || auth->value == "off") {
        cfg_.exec_warden.auth = auth->value;
        return;
      }
      Strict(*auth, Errorf(R"(execwarden.auth must be "on" or "off", got {})", Quoted(auth->value)));
      return;
    }
    Strict(*auth, Errorf(R"(execwarden.auth must be the string "on" or "off", got {} value {})",
                         ShownTag(*auth), Quoted(auth->value)));
  }

  void Approval(const Node* n) {
    const Node* m = decoder_.Mapping(n, "approval config");
    if (m == nullptr) return;
    yaml::Record rec(decoder_, *m, "approval config");
    ApprovalConfig& a = cfg_.approval;
    decoder_.Bool(rec.Field("enabled"), &a.enabled);
    decoder_.String(rec.Field("surface"), &a.surface);
    decoder_.Int(rec.Field("hold_seconds"), &a.hold_seconds);
    decoder_.Bool(rec.Field("guidance"), &a.guidance);
    decoder_.Bool(rec.Field("lock_screen_redaction"), &a.lock_screen_redaction);
    decoder_.Bool(rec.Field("compat_native_ask"), &a.compat_native_ask);
  }

  void AgentIdent(const Node* n) {
    const Node* m = decoder_.Mapping(n, "agent identification config");
    if (m == nullptr) return;
    yaml::Record rec(decoder_, *m, "agent identification config");
    decoder_.Bool(rec.Field("track_root"), &cfg_.agent_ident.track_root);
  }

  void Record(const Node& mapping) {
    yaml::Record rec(decoder_, mapping, "daemon config");
    yaml::Decoder& d = decoder_;
    DaemonConfig& c = cfg_;
    d.String(rec.Field("token"), &c.token);
    d.String(rec.Field("api_url"), &c.api_url);
    d.String(rec.Field("log_level"), &c.log_level);
    d.String(rec.Field("log_file"), &c.log_file);
    d.String(rec.Field("cloud_api"), &c.cloud_api);
    d.Bool(rec.Field("local_monitoring"), &c.local_monitoring);
    d.String(rec.Field("dylib_path"), &c.dylib_path);
    d.String(rec.Field("ingest_url"), &c.ingest_url);
    LocalMode(rec.Field("local_mode"));
    PolicySourceField(rec.Field("policy_source"));
    d.Bool(rec.Field("remote_terminate_enabled"), &c.remote_terminate_enabled);
    d.Int(rec.Field("device_key_max_age_days"), &c.device_key_max_age_days);
    d.Int(rec.Field("memory_limit_mb"), &c.memory_limit_mb);
    d.Int(rec.Field("memory_warn_mb"), &c.memory_warn_mb);
    if (const Node* ft = rec.Field("file_telemetry"); !IsNullValue(ft)) {
      DecodeFileTelemetry(*ft, c.file_telemetry);
    }
    c.es_coalescer = DecodeESCoalescer(rec.Field("es_coalescer"));
    c.es_coalescer_dotted = DecodeConfigScalar(rec.Field("es_coalescer.exec_key"));
    Approval(rec.Field("approval"));
    AgentIdent(rec.Field("agentident"));
    ExecWarden(rec.Field("execwarden"));
    d.Bool(rec.Field("ne_watchdog_enabled"), &c.ne_watchdog_enabled);
    d.Int(rec.Field("ne_recover_window_seconds"), &c.ne_recover_window_seconds);
    d.Bool(rec.Field("otel_enabled"), &c.otel_enabled);
    d.String(rec.Field("otel_grpc_addr"), &c.otel_grpc_addr);
    d.String(rec.Field("otel_http_addr"), &c.otel_http_addr);
    d.StringList(rec.Field("azure_openai_resources"), &c.azure_openai_resources);
    d.String(rec.Field("tenant_pin_mode"), &c.tenant_pin_mode);
    d.String(rec.Field("tenant_pin_org_id"), &c.tenant_pin_org_id);
    d.String(rec.Field("tenant_pin_tofu"), &c.tenant_pin_tofu);
    d.String(rec.Field("command_signature_mode"), &c.command_signature_mode);
    d.StringList(rec.Field("command_signing_pubkeys"), &c.command_signing_pubkeys);
  }

  DaemonConfig& cfg_;
  yaml::Decoder decoder_;
  std::optional<StrictFailure> strict_;
};

// The first document into cfg, then the integrity checks on the raw content.
Status DecodeDaemonConfig(std::string_view content, DaemonConfig& cfg) {
  Result<yaml::Stream> stream = yaml::ParseFirst(content, ConfigParseOptions());
  if (!stream) return Fail(RedactYAMLError(stream.error()));
  if (!stream->documents.empty()) {
    DocumentDecoder decoder(cfg);
    if (Status s = decoder.Decode(stream->documents.front().root()); !s) {
      return Fail(RedactYAMLError(s.error()));
    }
  }
  ConfigRefusals& refusals = cfg.file_telemetry.refused;
  if (Status s = CheckLaterDocuments(content, refusals); !s) return s;
  if (Status s = CheckListedKeysDecoded(content); !s) return s;
  ReportMisplacedKeys(content, refusals);
  return {};
}

// A listen address must end in a port the receiver can bind: 1..65535.
// Without one (an empty text, or ":0") the receiver would take a port of
// the system's choice on every interface.
bool HasListenPort(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view port = addr.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const int v = std::stoi(std::string(port));
  return v >= 1 && v <= 65535;
}

constexpr std::string_view kPortReason = "must be host:port with a port from 1 to 65535";

void CheckFileListenAddr(std::string_view key, std::string& addr, std::string_view fallback,
                         ConfigRefusals& refusals) {
  if (HasListenPort(addr)) return;
  refusals.Add(ConfigError{.source = "file",
                           .key = std::string(key),
                           .value = configtext::Show(addr),
                           .resolved = std::string(fallback),
                           .error = std::string(kPortReason)});
  addr = std::string(fallback);
}

// An environment switch: off for "0" or "false" in any case, else on.
bool EnvSwitch(std::string_view v) {
  if (v == "0") return false;
  std::string lower(v);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower != "false";
}

std::optional<int64_t> PositiveDecimal(std::string_view v) {
  std::string_view digits = v;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t n = std::stoll(std::string(digits));
  if (v.front() == '-') n = -n;
  if (n <= 0) return std::nullopt;
  return n;
}

std::string Trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

class Layers {
 public:
  Layers(DaemonConfig& cfg, const LoadOptions& options) : cfg_(cfg), options_(options) {}

  Status ManagedPreferences() {
    DaemonConfig& c = cfg_;
    if (!c.token.empty()) {
      c.token_source.value = "file";
    } else {
      if (std::string t = Pref("token"); !t.empty()) {
        c.token = t;
        c.token_source.value = "managed_pref";
      }
      if (std::string u = Pref("api_url"); !u.empty() && c.api_url == kDefaultAPIURL) c.api_url = u;
    }
    if (c.policy_source.value.empty()) {
      if (std::string p = Pref("policy_source"); !p.empty()) {
        Result<std::string> parsed = ParsePolicySource(p);
        if (!parsed) {
          return Fail(WrapAs(parsed.error(), fmt::format("managed preference {} policy_source: {}",
                                                         kManagedPrefDomain, parsed.error().Text())));
        }
        c.policy_source.value = *parsed;
      }
      if (c.policy_source.value.empty()) c.policy_source.value = "legacy";
    }
    FileTelemetryMode("file_telemetry_noise_filter", c.file_telemetry.noise_filter);
    FileTelemetryMode("file_telemetry_aggregation", c.file_telemetry.aggregation);
    Coalescer();
    TenantPin();
    if (Trimmed(c.command_signature_mode).empty()) {
      if (std::string v = Pref("command_signature_mode"); !v.empty()) {
        c.command_signature_mode = v;
        c.command_signature_mode_managed = true;
      }
    }
    return {};
  }

  void Environment() {
    DaemonConfig& c = cfg_;
    if (auto v = Env("TOVRA_DEPLOY_TOKEN")) {
      c.token = *v;
      c.token_source.value = "env";
    }
    if (auto v = Env("TOVRA_API_URL")) c.api_url = *v;
    if (auto v = Env("TOVRA_INGEST_URL")) c.ingest_url = *v;
    if (auto v = Env("TOVRA_NE_WATCHDOG")) c.ne_watchdog_enabled = EnvSwitch(*v);
    if (auto v = Env("TOVRA_NE_RECOVER_WINDOW_SECONDS")) {
      if (std::optional<int64_t> n = PositiveDecimal(*v)) c.ne_recover_window_seconds = *n;
    }
    if (c.ne_recover_window_seconds < 30) c.ne_recover_window_seconds = 30;
    if (auto v = Env("TOVRA_OTEL")) c.otel_enabled = EnvSwitch(*v);
    EnvListenAddr("TOVRA_OTEL_GRPC_ADDR", c.otel_grpc_addr);
    EnvListenAddr("TOVRA_OTEL_HTTP_ADDR", c.otel_http_addr);
  }

 private:
  std::string Pref(std::string_view key) {
    Result<std::string> v = options_.managed_pref ? options_.managed_pref(key)
                                                  : ReadManagedPrefFromDefaults(key);
    if (v) return *v;
    if (Is(v.error(), kErrManagedPrefAbsent)) return "";
    if (cfg_.managed_pref_error.empty()) {
      cfg_.managed_pref_error =
          fmt::format("could not read {} from managed preference domain {}: {}",
                      textfmt::QuoteText(key), kManagedPrefDomain, v.error().Text());
    }
    return "";
  }

  void FileTelemetryMode(std::string_view key, filetelemetry::Mode& mode) {
    if (!mode.empty()) return;
    const std::string v = Pref(key);
    if (v.empty()) return;
    if (Result<filetelemetry::Mode> m = filetelemetry::ParseMode(v)) {
      mode = *m;
      return;
    }
    cfg_.file_telemetry.refused.Add(
        ConfigError{.source = "managed_pref",
                    .key = std::string(key),
                    .value = configtext::Show(v),
                    .resolved = std::string(filetelemetry::kShadow),
                    .error = R"(must be exactly "off", "shadow" or "enforce")"});
    mode = filetelemetry::Mode(filetelemetry::kShadow);
  }

  void Coalescer() {
    ESCoalescerConfig& es = cfg_.es_coalescer;
    if (cfg_.es_coalescer_dotted.set) {
      es.problems.push_back(
          {"es_coalescer.exec_key",
           "written flat at the top level as `es_coalescer.exec_key:`, a spelling the daemon does "
           "not read; write `es_coalescer:` then `  exec_key: <mode>` on the next line",
           false});
    }
    if (es.exec_key.set || es.Malformed()) return;
    if (std::string v = Pref("es_coalescer_exec_key"); !v.empty()) {
      es.exec_key_managed_pref = ConfigScalar{.value = v, .set = true, .scalar = true};
    }
  }

  void TenantPin() {
    DaemonConfig& c = cfg_;
    if (Trimmed(c.tenant_pin_mode).empty()) {
      if (std::string v = Pref("tenant_pin_mode"); !v.empty()) {
        c.tenant_pin_mode = v;
        c.tenant_pin_mode_managed = true;
      }
    }
    if (Trimmed(c.tenant_pin_tofu).empty()) {
      if (std::string v = Pref("tenant_pin_tofu"); !v.empty()) c.tenant_pin_tofu = v;
    }
    if (Trimmed(c.tenant_pin_org_id).empty()) {
      if (std::string v = Pref("tenant_pin_org_id"); !v.empty()) {
        c.tenant_pin_org_id = v;
        c.tenant_pin_org_id_managed = true;
      }
    }
  }

  std::optional<std::string> Env(std::string_view name) {
    std::optional<std::string> v;
    if (options_.env) {
      v = options_.env(name);
    } else if (const char* raw = std::getenv(std::string(name).c_str())) {
      v = raw;
    }
    if (v && v->empty()) return std::nullopt;
    return v;
  }

  void EnvListenAddr(std::string_view name, std::string& addr) {
    std::optional<std::string> v = Env(name);
    if (!v) return;
    if (!HasListenPort(*v)) {
      log::Warn("config: {}={} ignored: {}", name, textfmt::QuoteText(configtext::Show(*v)),
                kPortReason);
      return;
    }
    addr = *v;
  }

  DaemonConfig& cfg_;
  const LoadOptions& options_;
};

}  // namespace

Result<std::string> ParsePolicySource(std::string_view text) {
  if (text.empty() || text == "legacy") return std::string("legacy");
  if (text == "pack") return std::string("pack");
  return Fail(Errorf(R"(policy_source must be exactly "legacy" or "pack", got {} (this selects the )"
                     "enforcement-rule delivery path, so it may not be ambiguous)",
                     Quoted(text)));
}

std::string DaemonConfig::EffectiveIngestURL() const {
  return ingest_url.empty() ? std::string(kDefaultIngestURL) : ingest_url;
}

std::string DefaultConfigPath() { return paths::Join({paths::ConfigDir(), "config.yaml"}); }

Result<DaemonConfig> LoadDaemonConfig(std::string_view path, const LoadOptions& options) {
  const std::string file = path.empty() ? DefaultConfigPath() : std::string(path);
  std::string content;
  if (Result<std::string> read = safeopen::ReadFileNoFollow(file, kMaxConfigFileBytes)) {
    content = std::move(*read);
  } else if (!IsNotExist(read.error())) {
    return Fail(read.error());
  }

  DaemonConfig cfg;
  if (Status s = DecodeDaemonConfig(content, cfg); !s) return Fail(s.error());
  CheckFileListenAddr("otel_grpc_addr", cfg.otel_grpc_addr, "127.0.0.1:4317", cfg.file_telemetry.refused);
  CheckFileListenAddr("otel_http_addr", cfg.otel_http_addr, "127.0.0.1:4318", cfg.file_telemetry.refused);

  Layers layers(cfg, options);
  if (Status s = layers.ManagedPreferences(); !s) return Fail(s.error());
  layers.Environment();
  return cfg;
}

void ApplyConfigFlags(DaemonConfig& config, const ConfigFlags& flags) {
  if (flags.api_url) config.api_url = *flags.api_url;
}

}  // namespace tovra::cloud
