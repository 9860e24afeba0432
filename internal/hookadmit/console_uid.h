// The console user's numeric id, cached for two seconds, and the OTLP
// receiver's admission test.
#pragma once

#include <functional>

#include "internal/clock/clock.h"

namespace tovra::hookadmit {

// The cached answer of the resolver: asked again only when the last answer
// is 2 seconds old or older. Callers are serialised; the resolver runs under
// the lock.
int ConsoleUID();
// The default resolver: -1 on this build (no numeric console user).
int ResolveConsoleUID();

// Installs the resolver and the clock (null: the defaults) and forgets the
// cached answer. Call before the listener starts, or in tests.
void SetConsoleUIDResolver(std::function<int()> resolver, clock::Clock* clk = nullptr);

// Whether a telemetry sender's user id is admitted: never on this build.
bool OtelAdmitUID(int uid);

}  // namespace tovra::hookadmit
