// OpenHands' hook payloads read into envelopes; its file tool is named by its
// sub-command.
#pragma once

#include "hooks/shared/adapter/adapter.h"

namespace tovra::apps::openhands {

const adapter::Adapter& Get();

}  // namespace tovra::apps::openhands
