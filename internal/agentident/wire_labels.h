// The identification labels an adopted tree would carry on the wire. They sit
// behind a gate that this build never opens: while it is closed WireLabels
// answers nothing and the daemon calls none of the others.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/agentident/tracker.h"

namespace tovra::agentident {

// Nothing in this build opens the gate; the status block reports it.
inline constexpr bool kWireGateOpen = false;

// Whether a platform word names a known agent platform; may be absent.
using PlatformTest = std::function<bool(std::string_view)>;

// "hook" for a hooked tree, else "signature" for a signature label, else
// "model_egress".
std::string IdentificationSource(const Adoption& a);
// "code_signature" for a signature label, else "model_egress".
std::string PlatformSource(const Adoption& a);
// The label's platform when the test accepts it, else "shadow:" and the
// bounded base name of the root.
std::string AgentRef(const PlatformTest& known, const Adoption& a);
// The label's platform when the test accepts it, else "unknown".
std::string EventPlatform(const Adoption& a, const PlatformTest& known);
// The four labels; empty while the gate is closed (gate_open lets tests see
// what an open gate would send).
std::map<std::string, std::string> WireLabels(const PlatformTest& known, const Adoption& a,
                                              bool gate_open = kWireGateOpen);

}  // namespace tovra::agentident
