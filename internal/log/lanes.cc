#include "internal/log/lanes.h"

#include <atomic>
#include <ctime>

#include <fmt/format.h>

#include "internal/log/escape.h"

namespace tovra::log {
namespace {

constinit std::atomic<bool> routed{false};

std::string_view SlogLevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == '=' || c == '"' || c >= 0x7f) return true;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t len = ValidUtf8Length(s.substr(i));
      bool c1 = len == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0;
      bool sep = len == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9);
      if (len == 0) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
        ++i;
      } else if (c1) {
        out += "\\u00";
        unsigned char d = static_cast<unsigned char>(s[i + 1]);
        out += kHex[d >> 4];
        out += kHex[d & 0xf];
        i += 2;
      } else if (sep) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

std::tm LocalTm(std::chrono::system_clock::time_point t, int* millis) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  *millis = static_cast<int>(ms - secs * 1000);
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

Status WriteLane(std::string_view tag, std::string_view line) {
  if (routed.load(std::memory_order_acquire)) {
    auto r = LaneWriter(std::string(tag)).Write(line);
    if (!r) return Fail(r.error());
    return {};
  }
  return StandardError()->Write(line);
}

}  // namespace

Result<size_t> LaneWriter::Write(std::string_view bytes) const {
  std::shared_ptr<Writer> w = CurrentWriter();
  std::string buf;
  buf.reserve(tag_.size() + bytes.size());
  buf += tag_;
  buf += bytes;
  if (Status st = w->Write(buf); !st) return Fail(st.error());
  return bytes.size();
}

std::string FormatSlogRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                             std::span<const Attr> attrs) {
  int millis = 0;
  std::tm tm = LocalTm(t, &millis);
  std::string out = fmt::format("time={:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  out += " level=";
  out += SlogLevelName(level);
  out += " msg=";
  AppendText(out, msg);
  for (const Attr& a : attrs) {
    out += ' ';
    AppendText(out, a.key);
    out += '=';
    AppendText(out, a.value);
  }
  out += '\n';
  return out;
}

std::string FormatStdLogLine(std::chrono::system_clock::time_point t, std::string_view msg) {
  int millis = 0;
  std::tm tm = LocalTm(t, &millis);
  std::string out = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (msg.ends_with('\n')) msg.remove_suffix(1);
  AppendEscaped(out, msg);
  out += '\n';
  return out;
}

Status SlogRecord(Level level, std::string_view msg, std::span<const Attr> attrs) {
  if (level < Level::kInfo) return {};
  return WriteLane(kSlogTag, FormatSlogRecord(std::chrono::system_clock::now(), level, msg, attrs));
}

Status StdLog(std::string_view msg) {
  return WriteLane(kStdlogTag, FormatStdLogLine(std::chrono::system_clock::now(), msg));
}

bool StdLoggersRouted() { return routed.load(std::memory_order_acquire); }

void RouteStdLoggers() { routed.store(true, std::memory_order_release); }

}  // namespace tovra::log
