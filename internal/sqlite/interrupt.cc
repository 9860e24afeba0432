#include "internal/sqlite/interrupt.h"

namespace tovra::sqlite {
namespace {

int ProgressCheck(void* arg) {
  auto* ctx = static_cast<task::Context*>(arg);
  return ctx->Done() ? 1 : 0;
}

}  // namespace

InterruptOnDone::InterruptOnDone(sqlite3* db, const task::Context& ctx) : db_(db), ctx_(ctx) {
  sqlite3_progress_handler(db_, 1000, ProgressCheck, &ctx_);
}

InterruptOnDone::~InterruptOnDone() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

}  // namespace tovra::sqlite
