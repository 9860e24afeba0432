// The sensitivity catalogue: how sensitive a path or a host is on the action
// record's ladder. A path starts from the built-in path classification and is
// raised by the organisation's sensitive-path rules (replaced whole on every
// policy update); a host starts at "s3-external" and is raised by host rules.
// Rules only ever raise.
//
// Path-rule readers load the rule list atomically and never block; writers
// build a new list and swap it under the write lock.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/intent/axr/record.h"

namespace tovra::scope {

// The ladder's rank of a class; 6 (above every class) when unknown.
int SensRank(std::string_view cls);

struct PathRule {
  std::string prefix;
  std::string sensitivity;
};

struct Action;

class Catalog {
 public:
  // Empty roots take the process's working folder, the user's home and the
  // system temporary folder.
  Catalog(std::string cwd, std::string home, std::string tmpdir);

  bool AddPath(std::string_view prefix, std::string_view cls);
  // Replaces every path rule; answers (applied, refused). Applied counts
  // duplicates, which are stored once.
  std::pair<int, int> ReplacePaths(const std::vector<PathRule>& rules);
  bool AddHost(std::string_view host, std::string_view cls);

  std::string Classify(std::string_view path) const;
  std::string ClassifyKernelPath(std::string_view path) const;
  // The organisation's rules alone: (class, matched).
  std::pair<std::string, bool> OrgClassify(std::string_view path) const;
  std::pair<std::string, bool> OrgClassifyKernelPath(std::string_view path) const;
  bool OrgRulesTouchKernelPrefix(std::string_view prefix) const;
  bool HasPathRules() const;
  std::string ClassifyHost(std::string_view host) const;

  struct RootSet {
    std::string cwd, home, tmpdir;
  };
  RootSet Roots() const { return {cwd_, home_, tmpdir_}; }
  std::pair<std::size_t, std::size_t> Len() const;

 private:
  struct Rule {
    std::string pattern;
    std::string sens;
    int rank = 0;
  };
  using Rules = std::vector<Rule>;
  std::shared_ptr<const Rules> LoadPaths() const;
  std::string RaiseByOrgRules(std::string cls, std::string_view canonical) const;
  std::pair<std::string, bool> MatchOrgRules(std::string canonical) const;
  std::string Pattern(std::string_view prefix) const;

  std::string cwd_, home_, tmpdir_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Rules> paths_;  // read through std::atomic_load
  std::vector<Rule> hosts_;
};

// Each tolerates a missing catalogue (null): the built-in classification with
// empty roots, "s3-external" for hosts, no org match.
std::string ClassifyPath(const Catalog* c, std::string_view path);
std::string ClassifyKernel(const Catalog* c, std::string_view path);
std::string ClassifyHostOf(const Catalog* c, std::string_view host);

// The action with its record's sensitivity raised to the catalogue's class of
// its path (else its host), flagged "org-rule"; unchanged otherwise.
Action RaiseByCatalog(const Catalog* c, Action a);

}  // namespace tovra::scope
