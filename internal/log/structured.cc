#include "internal/log/structured.h"

#include <unistd.h>

#include "internal/json/writer.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::log {

std::shared_ptr<Writer> StandardOutput() {
  static const std::shared_ptr<Writer> w = std::make_shared<FdWriter>(STDOUT_FILENO);
  return w;
}

namespace {

std::string_view UpperLevel(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

void Put(json::Writer& w, const JSONAttr& a) {
  w.Key(a.key);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          w.String(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          w.Int(v);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          w.Uint(v);
        } else {
          w.Bool(v);
        }
      },
      a.value);
}

}  // namespace

StructuredLogger::StructuredLogger(std::shared_ptr<Writer> out, Level level)
    : out_(std::move(out)), level_(level), now_([] { return std::chrono::system_clock::now(); }) {}

StructuredLogger StructuredLogger::With(std::string key, std::string value) const {
  StructuredLogger l = *this;
  l.attached_.emplace_back(std::move(key), std::move(value));
  return l;
}

std::string StructuredLogger::Format(Level level, std::string_view msg, std::initializer_list<JSONAttr> attrs) const {
  json::Writer w(json::WriterOptions{.escape_html = false});
  w.BeginObject();
  w.StringField("time", textfmt::FormatRFC3339Nano(now_()));
  w.StringField("level", UpperLevel(level));
  w.StringField("msg", msg);
  for (const JSONAttr& a : attached_) Put(w, a);
  for (const JSONAttr& a : attrs) Put(w, a);
  w.EndObject();
  auto text = w.Finish();
  return text ? *text : std::string();
}

void StructuredLogger::Write(Level level, std::string_view msg, std::initializer_list<JSONAttr> attrs) const {
  if (static_cast<int>(level) < static_cast<int>(level_) || !out_) return;
  std::string line = Format(level, msg, attrs);
  if (line.empty()) return;
  line.push_back('\n');
  (void)out_->Write(line);
}

void StructuredLogger::Debug(std::string_view msg, std::initializer_list<JSONAttr> attrs) const {
  Write(Level::kDebug, msg, attrs);
}
void StructuredLogger::Info(std::string_view msg, std::initializer_list<JSONAttr> attrs) const {
  Write(Level::kInfo, msg, attrs);
}
void StructuredLogger::Warn(std::string_view msg, std::initializer_list<JSONAttr> attrs) const {
  Write(Level::kWarn, msg, attrs);
}
void StructuredLogger::Error(std::string_view msg, std::initializer_list<JSONAttr> attrs) const {
  Write(Level::kError, msg, attrs);
}

}  // namespace tovra::log
