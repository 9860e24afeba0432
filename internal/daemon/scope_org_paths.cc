#include "internal/daemon/scope_org_paths.h"

#include <cstdlib>

#include "internal/axrmap/canon.h"
#include "internal/daemon/intent_frames.h"
#include "internal/drops/registry.h"
#include "internal/pipeline/mapper.h"
#include "internal/drops/default.h"
#include "internal/log/log.h"

namespace tovra::daemon {
namespace {

// The same reasons the package tables declare for this layer; declaring them
// here too keeps the feed usable before (or without) the tables.
struct OrgPathReasons {
  drops::Reason scope_compiler_disabled = drops::Analysis("org_sensitive_path", "scope_compiler_disabled");
  drops::Reason rejected_by_catalog = drops::Analysis("org_sensitive_path", "rejected_by_catalog");
};

const OrgPathReasons& Reasons() {
  static const OrgPathReasons r;
  return r;
}

}  // namespace

std::shared_ptr<scope::Tracker> BuildScopeCompiler(const ScopeRoots& roots) {
  if (const char* v = std::getenv("TOVRA_SCOPE_COMPILER"); v != nullptr && std::string_view(v) == "0") return nullptr;
  auto catalog = std::make_shared<scope::Catalog>(roots.working_root, roots.home, roots.temp_dir);
  auto tracker = std::make_shared<scope::Tracker>(std::move(catalog), kScopeMaxSessions, kScopeMaxFrames, kScopeTTL);
  log::Info("scope compiler enabled (SHADOW MODE \u2014 logs SCOPE_VIOLATION, denies nothing), home={}",
            tracker->CatalogRef()->Roots().home);
  return tracker;
}

void ApplyOrgSensitivePaths(scope::Tracker* tracker, const std::vector<cloud::SensitivePath>& entries) {
  const OrgPathReasons& r = Reasons();
  if (tracker == nullptr) {
    for (const auto& e : entries) drops::Record(r.scope_compiler_disabled, e.sensitivity);
    if (!entries.empty()) {
      log::Warn("policy sync: {} org-declared sensitive path(s) ignored \u2014 the scope compiler is disabled on this host",
                entries.size());
    }
    return;
  }
  std::vector<scope::PathRule> rules;
  rules.reserve(entries.size());
  for (const auto& e : entries) rules.push_back({e.prefix, e.sensitivity});
  auto [applied, refused] = tracker->CatalogRef()->ReplacePaths(rules);
  for (int i = 0; i < refused; ++i) drops::Record(r.rejected_by_catalog, "unknown_class_or_empty_prefix");
  if (refused > 0) {
    log::Warn("policy sync: refused {} of {} org sensitive-path rule(s) \u2014 unknown sensitivity class or empty "
              "prefix; check the console entries",
              refused, entries.size());
  }
  log::Info("policy sync: applied {} org sensitive-path rule(s) to the scope catalog ({} refused)", applied, refused);
  // The endpoint-extension pre-filter and the kernel noise mutes are never
  // pushed on this platform: no extension connects.
}

void InstallPathClassifierHomes(UserHomes homes) { axrmap::SetUserHomes(homes); }

void WireIntentRecords(DaemonParts& parts, const ScopeRoots& roots) {
  parts.scope_tracker = BuildScopeCompiler(roots);
  // The forwarder is read when an event is sent, so a forwarder set after
  // this step is used too.
  parts.intent_events = std::make_shared<IntentEvents>(
      parts.scope_tracker,
      [&parts](cloud::TovraEvent e) {
        if (parts.event_forwarder) parts.event_forwarder->Enqueue(std::move(e));
      },
      pipeline::DefaultMapperConfig().org_id);
  if (!parts.apply_org_sensitive_paths) {
    parts.apply_org_sensitive_paths = [tracker = parts.scope_tracker](std::vector<cloud::SensitivePath> entries) {
      ApplyOrgSensitivePaths(tracker.get(), entries);
    };
  }
}

dogfood::MaskFn CorpusMasker(const DaemonParts& parts) {
  std::shared_ptr<const classify::Engine> engine = parts.classify_engine;
  if (!engine) return nullptr;
  return [engine](std::string_view text) { return engine->ScanAndMask(text).content; };
}

}  // namespace tovra::daemon
