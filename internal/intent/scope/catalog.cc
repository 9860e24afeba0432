#include "internal/intent/scope/catalog.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <set>

#include "internal/axrmap/canon.h"
#include "internal/axrmap/sensitivity.h"
#include "internal/intent/scope/scope.h"
#include "internal/textfmt/fold.h"

namespace tovra::scope {
namespace {

std::string StripTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string ProcessCwd() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) != nullptr) return buf;
  return "/";
}

std::string SystemTemp() {
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') return t;
  return "/tmp";
}

bool PathMatchesFold(std::string_view path, std::string_view pattern) {
  if (pattern.empty()) return false;
  if (path.size() == pattern.size()) return textfmt::EqualFold(path, pattern);
  if (pattern.size() < path.size() && path[pattern.size()] == '/') {
    return textfmt::EqualFold(path.substr(0, pattern.size()), pattern);
  }
  return false;
}

bool Known(std::string_view cls) { return axr::SensitivityRank(cls) >= 0; }

}  // namespace

int SensRank(std::string_view cls) {
  const int r = axr::SensitivityRank(cls);
  return r < 0 ? 6 : r;
}

Catalog::Catalog(std::string cwd, std::string home, std::string tmpdir)
    : cwd_(cwd.empty() ? ProcessCwd() : std::move(cwd)),
      home_(home.empty() ? axrmap::HomeDir() : std::move(home)),
      tmpdir_(StripTrailingSlashes(tmpdir.empty() ? SystemTemp() : std::move(tmpdir))),
      paths_(std::make_shared<const Rules>()) {}

std::shared_ptr<const Catalog::Rules> Catalog::LoadPaths() const { return std::atomic_load(&paths_); }

std::string Catalog::Pattern(std::string_view prefix) const {
  return StripTrailingSlashes(axrmap::CanonPath(prefix, cwd_, home_));
}

bool Catalog::AddPath(std::string_view prefix, std::string_view cls) {
  if (prefix.empty() || !Known(cls)) return false;
  Rule r{Pattern(prefix), std::string(cls), SensRank(cls)};
  std::unique_lock lock(mu_);
  auto next = std::make_shared<Rules>(*LoadPaths());
  next->push_back(std::move(r));
  std::atomic_store(&paths_, std::shared_ptr<const Rules>(std::move(next)));
  return true;
}

std::pair<int, int> Catalog::ReplacePaths(const std::vector<PathRule>& rules) {
  int applied = 0, refused = 0;
  auto next = std::make_shared<Rules>();
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& pr : rules) {
    if (pr.prefix.empty() || !Known(pr.sensitivity)) {
      ++refused;
      continue;
    }
    ++applied;
    std::string pat = Pattern(pr.prefix);
    if (!seen.emplace(pat, pr.sensitivity).second) continue;
    next->push_back(Rule{std::move(pat), pr.sensitivity, SensRank(pr.sensitivity)});
  }
  std::unique_lock lock(mu_);
  std::atomic_store(&paths_, std::shared_ptr<const Rules>(std::move(next)));
  return {applied, refused};
}

bool Catalog::AddHost(std::string_view host, std::string_view cls) {
  if (host.empty() || !Known(cls)) return false;
  std::string h = textfmt::LowerUnicode(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  std::unique_lock lock(mu_);
  hosts_.push_back(Rule{std::move(h), std::string(cls), SensRank(cls)});
  return true;
}

std::string Catalog::RaiseByOrgRules(std::string cls, std::string_view canonical) const {
  int rank = SensRank(cls);
  const std::string path = StripTrailingSlashes(std::string(canonical));
  for (const auto& r : *LoadPaths()) {
    if (r.rank > rank && PathMatchesFold(path, r.pattern)) {
      cls = r.sens;
      rank = r.rank;
    }
  }
  return cls;
}

std::string Catalog::Classify(std::string_view path) const {
  if (path.empty()) return "s1-project";
  auto c = axrmap::ClassifyPathSensitivityCanon(path, cwd_, home_, tmpdir_);
  return RaiseByOrgRules(std::move(c.sensitivity), c.canonical);
}

std::string Catalog::ClassifyKernelPath(std::string_view path) const {
  if (path.empty()) return "s1-project";
  auto c = axrmap::ClassifyKernelPathSensitivityCanon(path, cwd_, home_, tmpdir_);
  return RaiseByOrgRules(std::move(c.sensitivity), c.canonical);
}

std::pair<std::string, bool> Catalog::MatchOrgRules(std::string canonical) const {
  const std::string path = StripTrailingSlashes(std::move(canonical));
  const Rule* best = nullptr;
  for (const auto& r : *LoadPaths()) {
    if (PathMatchesFold(path, r.pattern) && (best == nullptr || r.rank > best->rank)) best = &r;
  }
  if (best == nullptr) return {"", false};
  return {best->sens, true};
}

std::pair<std::string, bool> Catalog::OrgClassify(std::string_view path) const {
  if (path.empty() || LoadPaths()->empty()) return {"", false};
  return MatchOrgRules(axrmap::CanonPath(path, cwd_, home_));
}

std::pair<std::string, bool> Catalog::OrgClassifyKernelPath(std::string_view path) const {
  if (path.empty() || LoadPaths()->empty()) return {"", false};
  return MatchOrgRules(axrmap::CanonKernelPath(path, cwd_, home_));
}

bool Catalog::OrgRulesTouchKernelPrefix(std::string_view prefix) const {
  auto rules = LoadPaths();
  if (prefix.empty() || rules->empty()) return false;
  const std::string p = StripTrailingSlashes(axrmap::CanonKernelPath(prefix, cwd_, home_));
  if (p.empty()) return true;
  for (const auto& r : *rules) {
    if (r.pattern.empty() || PathMatchesFold(p, r.pattern) || PathMatchesFold(r.pattern, p)) return true;
  }
  return false;
}

bool Catalog::HasPathRules() const { return !LoadPaths()->empty(); }

std::string Catalog::ClassifyHost(std::string_view host) const {
  if (host.empty()) return "s3-external";
  std::string h = textfmt::LowerUnicode(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  std::string cls = "s3-external";
  int rank = 3;
  std::shared_lock lock(mu_);
  for (const auto& r : hosts_) {
    if (r.rank <= rank) continue;
    bool match = r.pattern == h;
    if (!match && r.pattern.starts_with("*.")) {
      const std::string_view rest = std::string_view(r.pattern).substr(1);  // ".corp"
      match = h.size() > rest.size() && h.ends_with(rest);
    }
    if (match) {
      cls = r.sens;
      rank = r.rank;
    }
  }
  return cls;
}

std::pair<std::size_t, std::size_t> Catalog::Len() const {
  std::shared_lock lock(mu_);
  return {LoadPaths()->size(), hosts_.size()};
}

std::string ClassifyPath(const Catalog* c, std::string_view path) {
  if (c != nullptr) return c->Classify(path);
  if (path.empty()) return "s1-project";
  return axrmap::ClassifyPathSensitivity(path, "", "", "");
}

std::string ClassifyKernel(const Catalog* c, std::string_view path) {
  if (c != nullptr) return c->ClassifyKernelPath(path);
  if (path.empty()) return "s1-project";
  return axrmap::ClassifyKernelPathSensitivityCanon(path, "", "", "").sensitivity;
}

std::string ClassifyHostOf(const Catalog* c, std::string_view host) {
  return c == nullptr ? "s3-external" : c->ClassifyHost(host);
}

Action RaiseByCatalog(const Catalog* c, Action a) {
  if (c == nullptr) return a;
  std::string cls;
  if (!a.path.empty()) {
    cls = c->Classify(a.path);
  } else if (!a.host.empty()) {
    cls = c->ClassifyHost(a.host);
  } else {
    return a;
  }
  const int have = axr::SensitivityRank(a.record.Sensitivity());
  const int want = axr::SensitivityRank(cls);
  if (want < 0 || have < 0 || have >= want) return a;
  auto flags = a.record.Flags();
  flags.emplace_back("org-rule");
  auto r = axr::New(a.record.Capability(), cls, a.record.ResourceRoot(), a.record.ResourceShape(), a.record.Tool(),
                    flags);
  if (r) a.record = std::move(*r);
  return a;
}

}  // namespace tovra::scope
