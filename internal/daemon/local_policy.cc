#include "internal/daemon/local_policy.h"

#include <cstdlib>

#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/safeopen/safeopen.h"

namespace tovra::daemon {
namespace {

constexpr std::int64_t kPolicyFileCap = 8 << 20;

// A member that is absent or null counts as absent.
std::optional<json::Value> Member(const json::Value& obj, std::string_view key) {
  auto v = obj.Find(key);
  if (!v || v->IsNull()) return std::nullopt;
  return v;
}

Status Switch(const json::Value& obj, std::string_view key, std::string_view path, std::optional<bool>& out) {
  auto v = Member(obj, key);
  if (!v) return {};
  if (!v->IsBool()) return Fail(json::MismatchError(*v, path, "bool"));
  out = v->Bool();
  return {};
}

Status Text(const json::Value& obj, std::string_view key, std::string_view path, std::string& out) {
  auto v = Member(obj, key);
  if (!v) return {};
  if (!v->IsString()) return Fail(json::MismatchError(*v, path, "string"));
  out = std::string(v->String());
  return {};
}

// "$ENV{NAME}" references replaced by set, non-empty variables; an unset one
// stays and is warned about on stderr.
std::string SubstituteEnv(std::string_view value) {
  if (value.find("$ENV{") == std::string_view::npos) return std::string(value);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t start = value.find("$ENV{", pos);
    std::size_t close = start == std::string_view::npos ? start : value.find('}', start + 5);
    if (start == std::string_view::npos || close == std::string_view::npos || close == start + 5) {
      // "$ENV{}" is no reference: go on after its opening.
      if (start != std::string_view::npos && close == start + 5) {
        out.append(value.substr(pos, start + 5 - pos));
        pos = start + 5;
        continue;
      }
      out.append(value.substr(pos));
      return out;
    }
    out.append(value.substr(pos, start - pos));
    const std::string name(value.substr(start + 5, close - start - 5));
    const char* env = std::getenv(name.c_str());
    if (env != nullptr && *env != '\0') {
      out.append(env);
    } else {
      out.append(value.substr(start, close + 1 - start));
      std::fprintf(stderr, "Warning: policy references $ENV{%s} but it is not set\n", name.c_str());
    }
    pos = close + 1;
  }
}

Result<LocalPolicy> Decode(std::string_view bytes) {
  auto doc = json::Parse(bytes);
  if (!doc) return Fail(doc.error());
  const json::Value root = doc->Root();
  if (!root.IsObject()) return Fail(json::MismatchError(root, "", "intercept.PolicyConfig"));
  LocalPolicy p;
  p.data_dir.clear();
  p.log_level.clear();
  p.version = 0;
  if (auto v = Member(root, "version")) {
    auto n = v->IsNumber() ? v->Int64() : Result<std::int64_t>(Fail(json::MismatchError(*v, "PolicyConfig.version", "int")));
    if (!n) return Fail(n.error());
    p.version = static_cast<int>(*n);
  }
  if (auto s = Text(root, "data_dir", "PolicyConfig.data_dir", p.data_dir); !s) return Fail(s.error());
  if (auto s = Text(root, "log_level", "PolicyConfig.log_level", p.log_level); !s) return Fail(s.error());
  if (auto fp = Member(root, "forward_proxy")) {
    if (!fp->IsObject()) return Fail(json::MismatchError(*fp, "PolicyConfig.forward_proxy", "intercept.ForwardProxyPolicy"));
    if (auto s = Switch(*fp, "tls_interception", "PolicyConfig.forward_proxy.tls_interception", p.tls_interception); !s)
      return Fail(s.error());
    if (auto s = Switch(*fp, "log_bodies", "PolicyConfig.forward_proxy.log_bodies", p.log_bodies); !s)
      return Fail(s.error());
    if (auto s = Switch(*fp, "mask_secrets", "PolicyConfig.forward_proxy.mask_secrets", p.mask_secrets); !s)
      return Fail(s.error());
  }
  if (auto b = Member(root, "behavioral")) {
    std::optional<bool> enabled;
    if (!b->IsObject()) return Fail(json::MismatchError(*b, "PolicyConfig.behavioral", "intercept.BehavioralConfig"));
    if (auto s = Switch(*b, "enabled", "PolicyConfig.behavioral.enabled", enabled); !s) return Fail(s.error());
    p.behavioral_enabled = enabled.value_or(false);
  }
  if (auto r = Member(root, "risk")) {
    auto risk = risk::DecodeRiskConfig(*r);
    if (!risk) return Fail(risk.error());
    if (risk->remote_api) {
      risk->remote_api->api_key = SubstituteEnv(risk->remote_api->api_key);
      risk->remote_api->customer_id = SubstituteEnv(risk->remote_api->customer_id);
    }
    p.risk = std::move(*risk);
  }
  return p;
}

}  // namespace

// Reads the fields the daemon core uses; the rest of the file is the
// forward proxy's and is ignored here.
Result<LocalPolicy> LoadLocalPolicy(std::string_view path) {
  std::string file;
  if (path.size() >= 5 && path.ends_with(".json")) {
    file = paths::Clean(path);
  } else {
    std::string dir(path);
    if (dir.empty()) {
      const char* env = std::getenv("TOVRA_DATA_DIR");
      dir = env != nullptr ? env : "";
    }
    if (dir.empty()) dir = paths::SystemDataDir();
    file = paths::Join({dir, "policy.json"});
  }
  auto bytes = safeopen::ReadFile(file, kPolicyFileCap);
  if (!bytes) {
    if (!IsNotExist(bytes.error())) return Fail(bytes.error());
    LocalPolicy defaults;
    if (!path.empty()) defaults.data_dir = std::string(path);
    return defaults;
  }
  auto p = Decode(*bytes);
  if (!p) return Fail(p.error());
  if (p->data_dir.empty()) p->data_dir = paths::Dir(file);
  p->data_dir = ResolvePolicyDataDir(p->data_dir);
  return p;
}

std::string ResolvePolicyDataDir(std::string_view text) {
  if (!text.starts_with("~/")) return std::string(text);
  const char* home = std::getenv("HOME");
  return paths::Join({home != nullptr ? home : "", text.substr(2)});
}

}  // namespace tovra::daemon
