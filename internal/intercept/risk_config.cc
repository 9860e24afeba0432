#include "internal/intercept/risk_config.h"

#include "internal/json/fields.h"

namespace tovra::intercept {

std::chrono::milliseconds RemoteAPIConfig::GetTimeout() const {
  if (timeout_ms <= 0) return std::chrono::seconds(15);
  return std::chrono::milliseconds(timeout_ms);
}

Result<RiskConfig> DecodeRiskConfig(const json::Value& v) {
  RiskConfig c;
  json::Fields f("RiskConfig");
  f.OptInt("flag", &c.flag)
      .OptInt("deny", &c.deny)
      .OptInt("revoke_after", &c.revoke_after)
      .OptInt("window_seconds", &c.window_seconds)
      .Custom("patterns",
              [&c](const json::Value& list, const std::string& path) -> Status {
                c.patterns.clear();
                if (list.IsNull()) return {};
                if (!list.IsArray()) return Fail(json::MismatchError(list, path, "list of risk patterns"));
                for (auto e : list.Elements()) {
                  RiskPatternConfig p;
                  json::Fields pf("RiskPatternConfig");
                  pf.String("tool", &p.tool).Int("base_score", &p.base_score);
                  if (auto st = pf.DecodeAt(e, path); !st) return st;
                  c.patterns.push_back(std::move(p));
                }
                return {};
              })
      .Custom("keywords",
              [&c](const json::Value& list, const std::string& path) -> Status {
                c.keywords.clear();
                if (list.IsNull()) return {};
                if (!list.IsArray()) return Fail(json::MismatchError(list, path, "list of risk keywords"));
                for (auto e : list.Elements()) {
                  RiskKeywordConfig k;
                  json::Fields kf("RiskKeywordConfig");
                  kf.String("pattern", &k.pattern).Int("boost", &k.boost);
                  if (auto st = kf.DecodeAt(e, path); !st) return st;
                  c.keywords.push_back(std::move(k));
                }
                return {};
              })
      .Bool("disable_builtins", &c.disable_builtins)
      .Custom("risk_api", [&c](const json::Value& o, const std::string& path) -> Status {
        if (o.IsNull()) {
          c.remote_api.reset();
          return {};
        }
        RemoteAPIConfig r;
        json::Fields rf("RemoteAPIConfig");
        rf.String("url", &r.url)
            .String("api_key", &r.api_key)
            .String("customer_id", &r.customer_id)
            .Bool("enabled", &r.enabled)
            .Int("timeout_ms", &r.timeout_ms);
        if (auto st = rf.DecodeAt(o, path); !st) return st;
        c.remote_api = std::move(r);
        return {};
      });
  if (auto st = f.Decode(v); !st) return std::unexpected(st.error());
  return c;
}

}  // namespace tovra::intercept
