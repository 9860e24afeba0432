// Whether a tray helper may approve: its offered presence key must be the one
// pinned for its user, or be pinned now (on this platform only after an
// administrator approved it through the administrator pipe).
#pragma once

#include <optional>
#include <string>

#include "internal/approval/pipe/messages.h"
#include "internal/approval/platform/platform.h"
#include "internal/approval/presence/key_store.h"

namespace tovra::approval::channel {

struct Enrollment {
  bool enrolled = false;
  std::string deny_only_reason;
};

// keys may be null (the machine has no presence key store).
Enrollment Enroll(const platform::ApprovalIdentity& id, const std::optional<pipe::PresenceKey>& key,
                  presence::KeyStore* keys, const platform::ApprovalPlatform& p);

}  // namespace tovra::approval::channel
