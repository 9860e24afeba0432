// The MCP inventory as the local API serves it at /api/artifacts: the
// reconciler's snapshot in its JSON form, read through a narrow source the
// daemon hands the server (SetArtifactSource). Without a source the route
// answers 503: no source is never an empty inventory.
#pragma once

#include <string>

namespace tovra::dashboard {

// One inventory snapshot.
struct ArtifactSnapshot {
  // The snapshot's JSON form: one JSON object.
  std::string json;
  // False while some discovery or exec lane has not reported yet; the
  // answer then carries "X-Tovra-Inventory-Complete: false".
  bool complete = true;
};

// What the reconciler offers the route; called on the request's task, so it
// must be safe from any thread.
class ArtifactSnapshotter {
 public:
  virtual ~ArtifactSnapshotter() = default;
  virtual ArtifactSnapshot Snapshot() = 0;
};

}  // namespace tovra::dashboard
