// Small manifests for the tests: each starts valid and a test changes the
// one thing it is about.
#pragma once

#include "hooks/shared/manifest/manifest.h"

namespace tovra::manifest::testing {

inline Event ToolEvent(std::string name, std::string phase) {
  Event e;
  e.name = std::move(name);
  e.phase = std::move(phase);
  e.kind = "tool";
  e.conf = "vendor-doc";
  return e;
}

inline Event DecidingEvent(std::string name) {
  Event e = ToolEvent(std::move(name), "pre");
  e.can_block = true;
  e.carry_decision = true;
  return e;
}

// A pre-phase deciding event with everything a hold needs.
inline Event HoldingEvent(std::string name) {
  Event e = DecidingEvent(std::move(name));
  e.can_hold = true;
  e.managed_settings_tier = true;
  e.hold_timeout_configurable = true;
  e.conf = "measured";
  e.fixture = "apps/demo/testdata/pre.json";
  return e;
}

inline Manifest ValidManifest() {
  Manifest m;
  m.schema_version = 1;
  m.app = "demo";
  m.status = "implemented";
  m.daemon_platform = "demo";
  m.shape = "exit2";
  m.confidence = "vendor-doc";
  m.events = {DecidingEvent("PreToolUse"), ToolEvent("PostToolUse", "post")};
  return m;
}

}  // namespace tovra::manifest::testing
