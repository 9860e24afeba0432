#include "internal/sqlite/stored_time.h"

#include <limits>

#include "internal/textfmt/rfc3339.h"

namespace tovra::sqlite {
namespace {

void StoredTimeNsFn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int n = sqlite3_value_bytes(argv[0]);
  auto ns = ParsedTimeNs(std::string_view(p, static_cast<size_t>(n)));
  if (!ns) {
    sqlite3_result_null(ctx);
  } else {
    sqlite3_result_int64(ctx, *ns);
  }
}

}  // namespace

std::optional<int64_t> ParsedTimeNs(std::string_view text) {
  auto t = textfmt::ParseRFC3339Unix(text);
  if (!t) return std::nullopt;
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (t->seconds > kMaxSec) return std::numeric_limits<int64_t>::max();
  if (t->seconds < -kMaxSec) return std::numeric_limits<int64_t>::min();
  return t->seconds * 1000000000 + t->nanos;
}

int64_t TimeNs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void RegisterStoredTimeNs(sqlite3* db) {
  sqlite3_create_function_v2(db, "stored_time_ns", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, StoredTimeNsFn,
                             nullptr, nullptr, nullptr);
}

}  // namespace tovra::sqlite
