// Kimi Code's hook payloads read into envelopes: calls keyed by the provider's
// tool_call_id, structured errors, prompts as text or content parts.
#pragma once

#include "hooks/shared/adapter/adapter.h"

namespace tovra::apps::kimi_code {

const adapter::Adapter& Get();

}  // namespace tovra::apps::kimi_code
