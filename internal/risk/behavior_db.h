// The persistent behaviour store: high-risk call times per subject in an
// SQLite table behavior_tracker (subject_id, timestamp in Unix ms). A
// failing statement is logged and treated as no record, never as an error of
// the scoring that asked.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/risk/behavior_tracker.h"

namespace tovra::risk {

class BehaviorDB final : public BehaviorStore {
 public:
  // Takes ownership of an open connection; the table must exist.
  explicit BehaviorDB(sqlite3* db);
  ~BehaviorDB() override;
  BehaviorDB(const BehaviorDB&) = delete;
  BehaviorDB& operator=(const BehaviorDB&) = delete;

  void Record(std::string_view subject, std::int64_t unix_ms) override;
  int Count(std::string_view subject, std::int64_t cutoff_ms) override;
  // Closes the connection; later calls log and count 0.
  void Close();

 private:
  std::mutex mu_;  // one connection, used by one thread at a time
  sqlite3* db_;
};

// Opens (creating when missing) a store at path in WAL mode with its table.
Result<std::unique_ptr<BehaviorDB>> OpenBehaviorDB(std::string_view path);

}  // namespace tovra::risk
