// Statements that stop when their context is done.
#pragma once

#include <sqlite3.h>

#include "internal/task/context.h"

namespace tovra::sqlite {

// Installs a progress handler that interrupts the connection's statements once
// ctx is done; cleared when the guard ends.
class InterruptOnDone {
 public:
  InterruptOnDone(sqlite3* db, const task::Context& ctx);
  ~InterruptOnDone();
  InterruptOnDone(const InterruptOnDone&) = delete;
  InterruptOnDone& operator=(const InterruptOnDone&) = delete;

 private:
  sqlite3* db_;
  task::Context ctx_;
};

}  // namespace tovra::sqlite
