// The hub's health record and audit-chain duties. Step 10 builds the record
// over the hub's audit store and starts the chain verification and the
// statistics refresh; once every step has run, the record gets the
// providers of what the hub holds. The heartbeat reports into the record, the
// device-key rotation swaps the signer and writes its handoff through the
// chain component, and the hook pipeline reads the tenant's pack
// enforcement from the record.
#pragma once

#include <memory>
#include <string>

#include "internal/controlplane/heartbeat.h"
#include "internal/dashboard/audit_chain.h"
#include "internal/dashboard/health_record.h"

namespace tovra::daemon {

class DaemonApp;
struct DaemonBuild;
struct DaemonParts;

// Step 10: the record (into parts.health) with the process facts, the
// cloud-link flags and the hub's audit store, and the chain component (into
// parts.audit_chain), whose verification starts now, then the statistics
// refresh. Providers come later (WireHealthProviders).
void BuildHealthRecord(DaemonApp& app, const DaemonBuild& b, const std::string& policy_hash);

// After every build step and the hook lane's wiring: installs the provider
// of each block the hub holds. Parts the hub does not hold leave their keys
// out. Nothing without a record.
void WireHealthProviders(DaemonApp& app, const DaemonBuild& b);

// The heartbeat's outcome ledger and stated pack enforcement, into the
// record; nothing without one.
void WireHeartbeatLedger(controlplane::HeartbeatDeps& d, const std::shared_ptr<dashboard::HealthRecord>& health);

}  // namespace tovra::daemon
