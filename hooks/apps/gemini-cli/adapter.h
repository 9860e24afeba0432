// Gemini CLI's hook payloads (snake_case, one event name key) read into
// envelopes.
#pragma once

#include "hooks/shared/adapter/adapter.h"

namespace tovra::apps::gemini_cli {

const adapter::Adapter& Get();

}  // namespace tovra::apps::gemini_cli
