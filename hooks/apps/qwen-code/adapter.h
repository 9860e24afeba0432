// Qwen Code's hook payloads read into envelopes, a batch of tool calls as one
// envelope per call.
#pragma once

#include "hooks/shared/adapter/adapter.h"

namespace tovra::apps::qwen_code {

const adapter::Adapter& Get();

}  // namespace tovra::apps::qwen_code
