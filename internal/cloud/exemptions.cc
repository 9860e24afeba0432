#include "internal/cloud/exemptions.h"

#include <array>
#include <utility>

#include "internal/cloud/policy_text.h"
#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/json/fold.h"

namespace tovra::cloud {
namespace {

constexpr std::array<std::string_view, 14> kFloorCategories{
    "destructive-command",    "secret-exfiltration",  "credential-access", "credential-read",
    "remote-execution",       "privilege-escalation", "persistence",       "audit-trail-tampering",
    "agent-config-tampering", "security-bypass",      "self-approval",     "dos-resource-exhaustion",
    "container-escape",       "cloud-metadata-ssrf"};
constexpr std::string_view kFloorSeparators = ".-:#/";

textfmt::UnixTime ToUnix(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --s;
  }
  return {s, static_cast<std::int32_t>(rem)};
}

bool Before(const textfmt::UnixTime& a, const textfmt::UnixTime& b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanos < b.nanos);
}

}  // namespace

bool Exemption::Active(std::chrono::system_clock::time_point t) const {
  return status == "granted" && HasExpiry() && Before(ToUnix(t), expires_at);
}

bool Exemption::MatchesRepo(std::string_view repo) const {
  const std::string r = LowerText(TrimSpaceText(repo));
  const std::string p = LowerText(TrimSpaceText(repo_pattern));
  if (r.empty() || p.empty()) return false;
  if (p == "*") return true;
  if (p.back() == '*') return r.starts_with(std::string_view(p).substr(0, p.size() - 1));
  return r == p;
}

bool Exemption::Relaxes(std::string_view rule, clock::Clock& clock) const {
  if (IsFloorRule(rule)) return false;
  if (!Active(clock.Now().wall)) return false;
  const std::string_view name = TrimSpaceText(rule);
  if (name.empty()) return false;
  for (const std::string& entry : relax_rules) {
    if (entry == "*" || json::EqualFold(TrimSpaceText(entry), name)) return true;
  }
  return false;
}

Result<std::vector<Exemption>> ParseExemptions(std::string_view json_text) {
  auto doc = json::Parse(json_text);
  if (!doc) return Fail(doc.error());
  const json::Value root = doc->Root();
  std::vector<Exemption> out;
  if (root.IsNull()) return out;
  if (!root.IsArray()) {
    return Fail(
        Errorf("json: cannot decode {} into a value of type list of exemptions", json::KindName(root.kind())));
  }
  if (root.size() > kMaxExemptions) {
    return Fail(Errorf("exemptions: {} records exceed the limit of {}", root.size(), kMaxExemptions));
  }
  out.reserve(root.size());
  for (const json::Value v : root.Elements()) {
    Exemption e;
    json::Fields f("Exemption");
    f.String("id", &e.id)
        .String("repo_pattern", &e.repo_pattern)
        .String("reason", &e.reason)
        .String("status", &e.status)
        .Custom("relax_rules",
                [&e](const json::Value& rv, const std::string& path) -> Status {
                  if (rv.IsArray() && rv.size() > kMaxRelaxRules) {
                    return Fail(Errorf("exemptions: {} has {} rule names, more than the limit of {}", path, rv.size(),
                                       kMaxRelaxRules));
                  }
                  if (rv.IsNull()) {
                    e.relax_rules.clear();
                    return {};
                  }
                  if (!rv.IsArray()) return Fail(json::MismatchError(rv, path, "list of strings"));
                  e.relax_rules.clear();
                  for (const json::Value s : rv.Elements()) {
                    if (!s.IsString()) return Fail(json::MismatchError(s, path, "string"));
                    e.relax_rules.emplace_back(s.String());
                  }
                  return {};
                })
        .String("requested_by", &e.requested_by)
        .String("granted_by", &e.granted_by)
        .Custom("expires_at", [&e](const json::Value& tv, const std::string& path) -> Status {
          if (tv.IsNull()) return {};
          if (!tv.IsString()) return Fail(json::MismatchError(tv, path, "timestamp"));
          auto t = textfmt::ParseRFC3339Unix(tv.String());
          if (!t) return Fail(t.error());
          e.expires_at = *t;
          return {};
        });
    if (auto st = f.Decode(v); !st) return Fail(st.error());
    out.push_back(std::move(e));
  }
  return out;
}

ExemptionSet::ExemptionSet(std::vector<Exemption> list, clock::Clock& clock) : list_(std::move(list)), clock_(&clock) {}

std::optional<Exemption> ExemptionSet::Lookup(std::string_view repo, std::string_view rule) const {
  if (IsFloorRule(rule)) return std::nullopt;
  for (const Exemption& e : list_) {
    if (e.MatchesRepo(repo) && e.Relaxes(rule, *clock_)) return e;
  }
  return std::nullopt;
}

std::string ExemptionSet::PolicyScope(std::string_view repo) const {
  const auto now = clock_->Now().wall;
  for (const Exemption& e : list_) {
    if (e.Active(now) && e.MatchesRepo(repo)) return "repo_exemption:" + e.id;
  }
  return "org";
}

int ExemptionSet::ActiveCount(std::chrono::system_clock::time_point t) const {
  int n = 0;
  for (const Exemption& e : list_) n += e.Active(t) ? 1 : 0;
  return n;
}

std::optional<Exemption> LookupExemption(const ExemptionSet* set, std::string_view repo, std::string_view rule) {
  if (set == nullptr) return std::nullopt;
  return set->Lookup(repo, rule);
}

std::string PolicyScope(const ExemptionSet* set, std::string_view repo) {
  return set == nullptr ? "org" : set->PolicyScope(repo);
}

int ActiveExemptionCount(const ExemptionSet* set, std::chrono::system_clock::time_point t) {
  return set == nullptr ? 0 : set->ActiveCount(t);
}

std::vector<Exemption> AllExemptions(const ExemptionSet* set) {
  return set == nullptr ? std::vector<Exemption>{} : set->All();
}

std::vector<std::string> FloorRuleIDs() { return {kFloorCategories.begin(), kFloorCategories.end()}; }

bool IsFloorRule(std::string_view rule) {
  const std::string name = LowerText(TrimSpaceText(rule));
  if (name.empty()) return false;
  for (std::string_view category : kFloorCategories) {
    if (name == category) return true;
    if (name.size() > category.size() && name.starts_with(category) &&
        kFloorSeparators.find(name[category.size()]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace tovra::cloud
