// Copilot CLI's hook payloads read into envelopes, in both of its spellings
// (snake_case with an event name, camelCase with or without one).
#pragma once

#include "hooks/shared/adapter/adapter.h"

namespace tovra::apps::copilot_cli {

const adapter::Adapter& Get();

}  // namespace tovra::apps::copilot_cli
