// The one logging facility of the program.
//
// Each message becomes one line "tovra:<level> <message>\n" on the current
// destination (standard error until SetupFileLogging), and is kept in an
// in-memory ring of recent lines. Control characters in the formatted message
// are escaped (see EscapeControls), so a message is always one physical line
// whatever text it carries. A failing destination never fails the caller: the
// line is counted as lost and the loss is noted in the ring.
//
// Format strings are libfmt's ("{}"), checked at compile time. A message below
// the current level costs one atomic read; its arguments are not formatted.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/log/writer.h"

namespace tovra::log {

enum class Level : int32_t { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// "debug", "info", "warn" or "error".
std::string_view LevelName(Level level);

// Ring bounds, fixed for the process: the number of lines kept, the bytes all
// kept texts may take together, and the longest text kept of one line (a
// longer line is cut in the ring; the destination still receives it whole).
inline constexpr size_t kRingLines = 1000;
inline constexpr size_t kRingBytes = 4 << 20;     // 4 MiB
inline constexpr size_t kRingLineCap = 16 << 10;  // 16 KiB

namespace detail {
inline constinit std::atomic<int32_t> level{static_cast<int32_t>(Level::kInfo)};

inline bool Enabled(Level l) {
  return static_cast<int32_t>(l) >= level.load(std::memory_order_relaxed);
}
// Formats and emits; swallows every failure.
void Format(Level l, fmt::string_view f, fmt::format_args args) noexcept;
}  // namespace detail

// Emits an already formatted message at the level (the common path of the
// four entry points below; the message is escaped here).
void Emit(Level level, std::string_view message) noexcept;

template <class... A>
void Debug(fmt::format_string<A...> f, A&&... args) {
  if (!detail::Enabled(Level::kDebug)) return;
  detail::Format(Level::kDebug, f, fmt::make_format_args(args...));
}
template <class... A>
void Info(fmt::format_string<A...> f, A&&... args) {
  if (!detail::Enabled(Level::kInfo)) return;
  detail::Format(Level::kInfo, f, fmt::make_format_args(args...));
}
template <class... A>
void Warn(fmt::format_string<A...> f, A&&... args) {
  if (!detail::Enabled(Level::kWarn)) return;
  detail::Format(Level::kWarn, f, fmt::make_format_args(args...));
}
// Inside this namespace the name Error is this function; the error class is tovra::Error.
template <class... A>
void Error(fmt::format_string<A...> f, A&&... args) {
  if (!detail::Enabled(Level::kError)) return;
  detail::Format(Level::kError, f, fmt::make_format_args(args...));
}

// Sets the minimum level from its name, compared without regard to case:
// "debug", "warn", "error"; any other text (also "info", "warning", "") is info.
void SetLevel(std::string_view name);
Level CurrentLevel();

// Makes a size-rotating file at path the destination (see rotate.h for its
// settings). The file is opened on the first write, so a bad path shows only
// as lost lines. An empty path changes nothing.
void SetupFileLogging(const std::string& path);

// Replaces the destination; nullptr restores standard error. The previous
// writer is released, not closed explicitly.
void SetWriter(std::shared_ptr<Writer> writer);
std::shared_ptr<Writer> CurrentWriter();

// Up to n of the most recent lines, oldest first, without line feeds; empty
// when n <= 0.
std::vector<std::string> RecentLines(int n);

// Lines whose write to the destination failed since start (or the last reset).
uint64_t LostLines();

// Empties the ring and zeroes the lost-line count. For tests.
void ResetForTesting();

// Routes the library log lanes (lanes.h) into the current destination.
void RouteStdLoggers();

}  // namespace tovra::log
