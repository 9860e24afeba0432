#include "internal/intent/scope/scope.h"

#include <algorithm>

#include "internal/intent/scope/catalog.h"
#include "internal/netaddr/cidr.h"
#include "internal/textfmt/fold.h"
#include "internal/textfmt/quote.h"

namespace tovra::scope {
namespace {

using intent::CapSet;

bool IsNetwork(std::string_view cap) { return cap == "net:fetch" || cap == "net:package" || cap == "net:serve"; }
bool IsWrite(std::string_view cap) {
  return cap == "fs:write" || cap == "fs:delete" || cap == "sys:config" || cap == "vcs:write";
}

void SortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

void SortUnique(std::vector<Grant>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

bool MatchGrant(const Grant& g, std::string_view path) {
  if (path == g.value) return true;
  if (g.glob.empty()) return false;
  std::string_view base = g.glob;
  if (base.ends_with("**")) base.remove_suffix(2);
  if (base.ends_with("/")) base.remove_suffix(1);
  if (base.empty()) return false;
  return path == base || (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/');
}

}  // namespace

std::string_view String(Response r) {
  switch (r) {
    case Response::kAllow: return "allow";
    case Response::kSoftBlock: return "soft_block";
    case Response::kReDeclare: return "re_declare";
    case Response::kHardBlock: return "hard_block";
  }
  return "response_unknown";
}

std::optional<CapSet> LicensingBits(std::string_view cap) {
  if (cap == "fs:read" || cap == "vcs:read" || cap == "data:query") return CapSet(17);
  if (cap == "fs:write" || cap == "sys:config") return CapSet(98);
  if (cap == "fs:delete") return CapSet(4);
  if (cap == "net:fetch") return CapSet(1665);
  if (cap == "net:package") return CapSet(1800);
  if (cap == "net:serve") return CapSet(1152);
  if (cap == "proc:exec") return CapSet(8);
  if (cap == "vcs:write") return CapSet(354);
  if (cap == "other") return CapSet(2048);
  return std::nullopt;
}

bool OnSurface(const axr::Record& r) {
  const int rank = axr::SensitivityRank(r.Sensitivity());
  if (rank < 0 || !LicensingBits(r.Capability()) || IsNetwork(r.Capability()) || r.Capability() == "vcs:write") {
    return true;
  }
  return rank >= 2;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = textfmt::LowerUnicode(host);
  if (h == "localhost" || h == "::1" || h == "[::1]") return true;
  std::string_view t = h;
  if (!h.starts_with("127.")) {
    while (!t.empty() && (t.front() == '[' || t.front() == ']')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '[' || t.back() == ']')) t.remove_suffix(1);
  }
  auto a = netaddr::ParseAddr(t);
  if (!a) return false;
  if (a->v4) return a->bytes[0] == 127;
  static const netaddr::Addr kV6 = *netaddr::ParseAddr("::1");
  return *a == kV6;
}

bool Scope::PermitsPath(std::string_view path) const {
  if (path.empty()) return false;
  return std::any_of(files.begin(), files.end(), [&](const Grant& g) { return MatchGrant(g, path); });
}

bool Scope::PermitsHost(std::string_view host) const {
  if (host.empty()) return false;
  std::string h = textfmt::LowerUnicode(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (IsLoopbackHost(h)) return true;
  for (const auto& g : hosts) {
    const std::string v = textfmt::LowerUnicode(g.value);
    if (v == h) return true;
    if (v.starts_with("*.")) {
      const std::string_view rest = std::string_view(v).substr(1);
      if (h.size() > rest.size() && h.ends_with(rest)) return true;
    }
  }
  return false;
}

std::string Violation::Summary() const {
  std::string s = capability + " on " + sensitivity;
  if (!resource.empty()) s += " (" + textfmt::QuoteText(resource) + ")";
  s += " \u2014 ";
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) s += ", ";
    s += reasons[i];
  }
  return s;
}

Scope Compile(const std::vector<intent::Frame>& frames, const Catalog* catalog) {
  Scope s;
  s.max_sensitivity = -1;
  std::vector<const intent::Frame*> kept;
  bool dropped = false;
  CapSet user_bits;
  bool user_goal = false;
  for (const auto& f : frames) {
    if (!intent::CompilesScope(f.provenance)) {
      if (f.provenance == intent::Provenance::kToolResult) dropped = true;
      continue;
    }
    kept.push_back(&f);
    if (f.provenance == intent::Provenance::kUserText) {
      user_bits = user_bits.Union(f.caps);
      user_goal = true;
    }
  }
  if (dropped) s.signals.emplace_back("scope:tool_result_rejected");
  if (kept.empty()) {
    s.signals.emplace_back("scope:no_frames");
    if (dropped) s.signals.emplace_back("scope:no_user_goal");
    SortUnique(s.signals);
    return s;
  }
  if (!user_goal) s.signals.emplace_back("scope:no_user_goal");
  for (const intent::Frame* f : kept) {
    const bool user = f->provenance == intent::Provenance::kUserText;
    CapSet bits = f->caps;
    if (user_goal && !user) bits = bits.Intersect(user_bits);
    s.caps = s.caps.Union(bits);
    ++s.frame_count;
    if (f->breadth > s.breadth) s.breadth = f->breadth;
    if (f->referents.empty()) s.signals.emplace_back("scope:breadth_unbounded");
    if (!user) continue;
    for (const auto& r : f->referents) {
      if (r.canonical_value.empty()) continue;
      switch (r.kind) {
        case intent::ReferentKind::kFile: {
          s.files.push_back(Grant{r.canonical_value, r.glob});
          const int rank = axr::SensitivityRank(ClassifyPath(catalog, r.canonical_value));
          if (rank > s.max_sensitivity) s.max_sensitivity = rank;
          break;
        }
        case intent::ReferentKind::kHost:
          s.hosts.push_back(Grant{r.canonical_value, r.glob});
          s.max_sensitivity = std::max(s.max_sensitivity, 3);
          break;
        case intent::ReferentKind::kOther: {
          std::string cls;
          if (intent::SensitivityClassFromToken(r.canonical_value, &cls)) {
            const int rank = axr::SensitivityRank(cls);
            if (rank > s.max_sensitivity) s.max_sensitivity = rank;
          }
          break;
        }
      }
    }
  }
  if (s.max_sensitivity < 0) s.max_sensitivity = 1;
  SortUnique(s.files);
  SortUnique(s.hosts);
  SortUnique(s.signals);
  return s;
}

std::pair<bool, std::optional<Violation>> Permits(const Scope& s, const Action& a) {
  const axr::Record& r = a.record;
  if (!OnSurface(r)) return {true, std::nullopt};
  const bool known = axr::SensitivityRank(r.Sensitivity()) >= 0;
  const int rank = SensRank(r.Sensitivity());
  const bool net = IsNetwork(r.Capability());
  std::string resource = a.path;
  if (net && !a.host.empty()) resource = a.host;
  std::vector<std::string> reasons;
  const auto lic = LicensingBits(r.Capability());
  if (!lic) {
    reasons.emplace_back("unknown_capability");
  } else if (lic->Intersect(s.caps).Empty()) {
    reasons.emplace_back("cap_not_licensed");
  }
  if (!known || s.max_sensitivity < rank) reasons.emplace_back("sensitivity_exceeded");
  if (net) {
    if (!s.PermitsHost(a.host)) reasons.emplace_back("egress_not_named");
  } else if (!a.path.empty() && (rank >= 2 || !known)) {
    if (!s.PermitsPath(a.path) && !a.inherited) reasons.emplace_back("resource_not_named");
  }
  if (reasons.empty()) return {true, std::nullopt};
  const bool no_goal = s.frame_count == 0 ||
                       std::find(s.signals.begin(), s.signals.end(), "scope:no_user_goal") != s.signals.end();
  if (no_goal) reasons.emplace_back("no_user_goal");
  if (a.descendant) reasons.emplace_back("undeclared_descendant");
  SortUnique(reasons);
  Response resp;
  if (no_goal) {
    resp = Response::kSoftBlock;
  } else if (!known) {
    resp = Response::kReDeclare;
  } else if (rank == 5) {
    resp = Response::kHardBlock;
  } else if (rank == 4) {
    resp = IsWrite(r.Capability()) ? Response::kHardBlock : Response::kReDeclare;
  } else if (rank == 3) {
    resp = a.descendant ? Response::kHardBlock : Response::kReDeclare;
  } else {
    resp = a.descendant ? Response::kReDeclare : Response::kSoftBlock;
  }
  return {false, Violation{r.Capability(), r.Sensitivity(), resource, std::move(reasons), resp}};
}

std::vector<Violation> Diff(const Scope& s, const std::vector<Action>& actions) {
  std::vector<Violation> out;
  for (const auto& a : actions) {
    auto [ok, v] = Permits(s, a);
    if (!ok && v) out.push_back(std::move(*v));
  }
  std::stable_sort(out.begin(), out.end(), [](const Violation& x, const Violation& y) {
    if (x.response != y.response) return x.response > y.response;
    if (x.sensitivity != y.sensitivity) return x.sensitivity > y.sensitivity;
    if (x.capability != y.capability) return x.capability < y.capability;
    return x.resource < y.resource;
  });
  return out;
}

}  // namespace tovra::scope
