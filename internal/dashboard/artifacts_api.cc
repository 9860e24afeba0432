#include "internal/dashboard/artifacts_api.h"

#include "internal/dashboard/json_answer.h"
#include "internal/dashboard/server.h"
#include "internal/json/writer.h"

namespace tovra::dashboard {

void Server::SetArtifactSource(std::shared_ptr<ArtifactSnapshotter> source) {
  std::lock_guard lock(artifacts_mu_);
  artifacts_ = std::move(source);
}

void Server::HandleArtifacts(Request&, ResponseWriter& w) {
  std::shared_ptr<ArtifactSnapshotter> source;
  {
    std::lock_guard lock(artifacts_mu_);
    source = artifacts_;
  }
  if (!source) {
    json::Writer jw;
    jw.BeginObject();
    jw.StringField("error", "artifact inventory not wired");
    jw.StringField("detail", "no reconciler attached; this is NOT an empty inventory");
    jw.EndObject();
    auto text = jw.Finish();
    return WriteJSON(w, 503, text ? *text : ErrorObject("artifact inventory not wired"));
  }
  const ArtifactSnapshot snap = source->Snapshot();
  if (!snap.complete) w.SetHeader("X-Tovra-Inventory-Complete", "false");
  WriteJSON(w, 200, snap.json);
}

}  // namespace tovra::dashboard
