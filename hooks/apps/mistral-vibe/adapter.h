// Mistral Vibe's three hook events read into envelopes, its file paths made
// absolute against the agent's working directory.
#pragma once

#include "hooks/shared/adapter/adapter.h"

namespace tovra::apps::mistral_vibe {

const adapter::Adapter& Get();

}  // namespace tovra::apps::mistral_vibe
