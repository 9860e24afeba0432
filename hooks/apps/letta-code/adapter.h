// Letta Code's hook payloads read member by member into envelopes, with its
// environment variables as fallbacks.
#pragma once

#include "hooks/shared/adapter/adapter.h"

namespace tovra::apps::letta_code {

const adapter::Adapter& Get();

}  // namespace tovra::apps::letta_code
