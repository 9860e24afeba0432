#include "internal/sync/state.h"

#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/log/log.h"
#include "internal/paths/filepath.h"
#include "internal/safeopen/safeopen.h"

namespace tovra::sync {

State LoadState(std::string_view data_dir) {
  const std::string path = paths::Join({data_dir, kStateFileName});
  auto bytes = safeopen::ReadFileNoFollow(path, kStateFileCap);
  if (!bytes) return State{};

  State state;
  Status decoded;
  if (auto doc = json::Parse(*bytes)) {
    json::Fields fields("State");
    fields.Int("last_synced_id", &state.last_synced_id).String("last_synced_at", &state.last_synced_at);
    decoded = fields.Decode(doc->Root());
  } else {
    decoded = Fail(doc.error());
  }
  if (!decoded) {
    log::Warn(
        "sync: {} is unparseable ({}); treating this host as never synced, which makes the audit tail check "
        "compare against an empty cursor",
        path, decoded.error());
    return State{};
  }
  return state;
}

}  // namespace tovra::sync
