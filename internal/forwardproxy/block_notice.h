// The short notice a network block leaves for the agent's next hook answer.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/forwardproxy/proxy.h"

namespace tovra::forwardproxy {

// Queues one "network" notice through the options' notice sink, keyed by the
// session of the requesting process (empty when unknown). Nothing without a
// sink; a sink that throws is contained and logged, the request goes on.
void EnqueueBlockNotice(const Options& opts, std::string_view summary, std::int64_t pid, std::string_view host,
                        std::string_view rule_id);

}  // namespace tovra::forwardproxy
