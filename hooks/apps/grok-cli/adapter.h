// Grok CLI's hook payloads read into envelopes.
#pragma once

#include "hooks/shared/adapter/adapter.h"

namespace tovra::apps::grok_cli {

const adapter::Adapter& Get();

}  // namespace tovra::apps::grok_cli
