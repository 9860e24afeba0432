// Hermes Agent's hook payloads read into envelopes: a few fixed keys and a
// free-form "extra" object read leniently.
#pragma once

#include "hooks/shared/adapter/adapter.h"

namespace tovra::apps::hermes_agent {

const adapter::Adapter& Get();

}  // namespace tovra::apps::hermes_agent
