// The schema of tovra.db: the base script (three tables, seven indexes) and
// the fixed list of 36 migrations, run in order on every read-write open.
// There is no schema version record: a migration that fails because its
// column or index exists already counts as applied.
#pragma once

#include <span>
#include <string_view>

#include "internal/errors/error.h"

struct sqlite3;

namespace tovra::audit {

// The base schema script: CREATE TABLE IF NOT EXISTS audit_log,
// agent_relationships and spawn_events, then the seven indexes created with them.
std::string_view BaseSchema();

// The 36 migration statements, in order.
std::span<const std::string_view> Migrations();

// Whether a migration's error means it was applied before: its text contains
// "duplicate column" or "already exists".
bool IsAlreadyAppliedMigration(const Error& err);

// Runs the base script ("create schema: <cause>") and then every migration
// ("audit migration %q: <cause>" for the first that fails otherwise).
Status ApplySchema(sqlite3* db);

}  // namespace tovra::audit
