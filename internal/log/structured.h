// A structured logger: one JSON object per line, for a component whose lines
// a machine reads apart from the process log.
//
//   log::StructuredLogger l = log::StructuredLogger(log::StandardOutput()).With("component", "eslistener");
//   l.Warn("eslistener: stale file left behind on shutdown", {{"path", p}, {"error", e}});
//
// writes {"time":"<RFC 3339 UTC>","level":"WARN","msg":"...","component":"eslistener","path":...,"error":...}
// and a line feed, in one write. Attached attributes come before the call's
// own. Lines below the logger's level are dropped. A failing write is
// dropped too: logging never fails its caller. Copies share the destination.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/log/log.h"
#include "internal/log/writer.h"

namespace tovra::log {

// The process's standard output. One shared instance; never closed.
std::shared_ptr<Writer> StandardOutput();

// One attribute of a JSON line (the key=value records of lanes.h have
// their own Attr).
struct JSONAttr {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, bool>;
  JSONAttr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  JSONAttr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  JSONAttr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  JSONAttr(std::string k, int v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
  JSONAttr(std::string k, std::int64_t v) : key(std::move(k)), value(v) {}
  JSONAttr(std::string k, std::uint64_t v) : key(std::move(k)), value(v) {}
  JSONAttr(std::string k, bool v) : key(std::move(k)), value(v) {}
  std::string key;
  Value value;
};

class StructuredLogger {
 public:
  explicit StructuredLogger(std::shared_ptr<Writer> out, Level level = Level::kInfo);

  // A logger that adds the attribute to every line.
  StructuredLogger With(std::string key, std::string value) const;
  // Replaces the wall clock (for tests).
  void SetClockForTesting(std::function<std::chrono::system_clock::time_point()> now) { now_ = std::move(now); }

  void Debug(std::string_view msg, std::initializer_list<JSONAttr> attrs = {}) const;
  void Info(std::string_view msg, std::initializer_list<JSONAttr> attrs = {}) const;
  void Warn(std::string_view msg, std::initializer_list<JSONAttr> attrs = {}) const;
  void Error(std::string_view msg, std::initializer_list<JSONAttr> attrs = {}) const;

  // The line as it would be written (without the line feed).
  std::string Format(Level level, std::string_view msg, std::initializer_list<JSONAttr> attrs) const;

 private:
  void Write(Level level, std::string_view msg, std::initializer_list<JSONAttr> attrs) const;

  std::shared_ptr<Writer> out_;
  Level level_;
  std::vector<JSONAttr> attached_;
  std::function<std::chrono::system_clock::time_point()> now_;
};

}  // namespace tovra::log
