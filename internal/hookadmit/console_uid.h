// The console user's numeric id, cached for two seconds, and the OTLP
// receiver's admission test.
#pragma once

#include <functional>
#include <string>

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

// Whether a telemetry sender's user id is admitted: root, and every user
// with a login in the machine's login records (the console user or a
// logged-in user). Where the platform table says the platform keeps no login
// records, nobody. The records are read at each call.
bool OtelAdmitUID(int uid);
// The same over the login records at login_records (tests).
bool OtelAdmitUID(int uid, const std::string& login_records);

}  // namespace tovra::hookadmit
