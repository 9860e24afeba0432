#include "internal/dashboard/diag_report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "internal/dashboard/loopback_get.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/platform/build.h"
#include "internal/safeopen/safeopen.h"
#include "internal/tamper/check.h"
#include "internal/tamper/status.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::dashboard {
namespace {

constexpr std::int64_t kTailWindow = 1 << 20;

std::string RealPosture() {
  tamper::Status s = tamper::Check();
  // This build's update lane: the managed channel.
  s.update_channel = "mdm";
  auto text = tamper::Encode(s);
  return text ? std::move(*text) : std::string("{}");
}

std::vector<std::string> DefaultCrashDirs() {
  const char* home = std::getenv("HOME");
  const std::string user = paths::Join({home != nullptr ? home : "", "Library/Logs/DiagnosticReports"});
  return {user, "/Library/Logs/DiagnosticReports"};
}

// The "buffer_len" of the health body's "forwarder" object; 0 otherwise.
std::int64_t ForwarderDepth(std::string_view health) {
  auto doc = json::Parse(health);
  if (!doc || !doc->Root().IsObject()) return 0;
  auto fwd = doc->Root().FindExact("forwarder");
  if (!fwd || !fwd->IsObject()) return 0;
  auto len = fwd->FindExact("buffer_len");
  if (!len) return 0;
  auto n = len->Int64();
  return n ? *n : 0;
}

}  // namespace

bool IsProcessAlive(std::string_view name) {
  if (name != "tovra" && name != "TovraNetworkExtension" && name != "TovraEndpointExtension") return false;
  // The process probe is a tool of the macOS and Linux installation; the
  // Windows build has none and starts nothing.
  if (platform::build().is_windows) return false;
  return false;
}

std::vector<std::string> TailLogFile(std::string_view path, std::size_t n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  auto f = safeopen::OpenNoFollow(path);
  if (!f) return out;
  struct stat st{};
  if (::fstat(f->fd(), &st) != 0) return out;
  const std::int64_t size = st.st_size;
  const std::int64_t from = std::max<std::int64_t>(0, size - kTailWindow);
  std::string text(static_cast<std::size_t>(size - from), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t r = ::pread(f->fd(), text.data() + got, text.size() - got, from + static_cast<off_t>(got));
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  text.resize(got);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return out;
  std::size_t start = 0;
  // A window that began mid-file starts mid-line: that partial line goes.
  if (from > 0) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
  std::vector<std::string> lines;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  const std::size_t skip = lines.size() > n ? lines.size() - n : 0;
  out.assign(std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(skip)),
             std::make_move_iterator(lines.end()));
  return out;
}

std::vector<std::string> RecentCrashReports(const std::vector<std::string>& dirs, std::string_view filter,
                                            std::size_t max) {
  std::vector<std::string> found;
  for (const std::string& dir : dirs) {
    std::error_code ec;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) continue;
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (name.find(filter) != std::string::npos) found.push_back(paths::Join({dir, name}));
    }
  }
  if (found.size() > max) found.erase(found.begin(), found.end() - static_cast<std::ptrdiff_t>(max));
  return found;
}

DiagReport CollectDiag(int api_port, bool include_logs, const DiagSources& src) {
  DiagReport r;
  r.timestamp = textfmt::FormatRFC3339(src.now ? src.now() : std::chrono::system_clock::now());

  auto health = LoopbackGet(api_port, "/health", "", kDiagHealthTimeout, kDiagHealthCap);
  if (!health) {
    r.daemon_error = health.error().Text();
  } else if (health->status != 200) {
    r.daemon_error = fmt::format("HTTP {} from /health", health->status);
  } else if (health->over_cap) {
    r.daemon_alive = true;
    r.daemon_error = fmt::format("/health answered a body over {} bytes; it is not embedded", kDiagHealthCap);
  } else if (!health->body.empty()) {
    r.daemon_alive = true;
    // A body that is not one JSON value cannot be embedded in the report.
    if (auto doc = json::Parse(health->body); !doc) {
      r.daemon_error = fmt::format("/health answered a body that is not JSON ({}); it is not embedded", doc.error());
    } else {
      r.daemon_health = std::move(health->body);
    }
  } else {
    r.daemon_error = "HTTP 200 from /health with an empty body";
  }

  const auto alive = src.process_alive ? src.process_alive : [](std::string_view n) { return IsProcessAlive(n); };
  r.ne_alive = alive("TovraNetworkExtension");
  r.es_alive = alive("TovraEndpointExtension");
  if (!r.daemon_alive && alive("tovra")) {
    r.daemon_alive = true;
    if (!r.daemon_error.empty()) r.daemon_error = "process alive but /health unreachable: " + r.daemon_error;
  }
  // The system-extension lister is a macOS tool: nothing is listed here.
  r.tamper = src.posture ? src.posture() : RealPosture();
  if (!r.daemon_health.empty()) r.forwarder_queue_depth = ForwarderDepth(r.daemon_health);
  if (include_logs) r.last_logs = TailLogFile(src.log_file.empty() ? paths::LogFile() : src.log_file, kDiagLogLines);
  r.crash_reports =
      RecentCrashReports(src.crash_dirs ? *src.crash_dirs : DefaultCrashDirs(), kCrashReportFilter, kDiagCrashReports);
  return r;
}

Result<std::string> EncodeDiagReport(const DiagReport& r) {
  json::Writer w(json::WriterOptions{.escape_html = true, .indented = true, .prefix = "", .indent = "  "});
  w.BeginObject();
  w.StringField("timestamp", r.timestamp);
  if (!r.daemon_health.empty()) w.RawField("daemon_health", r.daemon_health);
  w.StringField("daemon_error", r.daemon_error, json::Omit::kEmpty);
  w.BoolField("ne_alive", r.ne_alive);
  w.BoolField("es_alive", r.es_alive);
  w.BoolField("daemon_alive", r.daemon_alive);
  w.Key("extensions");
  w.BeginObject();
  w.IntField("active_count", r.extensions.active_count);
  if (!r.extensions.pending_uninstall.empty()) {
    w.Key("pending_uninstall");
    w.BeginArray();
    for (const auto& s : r.extensions.pending_uninstall) w.String(s);
    w.EndArray();
  }
  w.StringField("raw", r.extensions.raw);
  w.EndObject();
  w.RawField("tamper", r.tamper.empty() ? std::string_view("{}") : std::string_view(r.tamper));
  w.IntField("forwarder_queue_depth", r.forwarder_queue_depth);
  w.Key("last_logs");
  if (r.last_logs && !r.last_logs->empty()) {
    w.BeginArray();
    for (const auto& s : *r.last_logs) w.String(s);
    w.EndArray();
  } else {
    w.Null();
  }
  if (!r.crash_reports.empty()) {
    w.Key("recent_crash_reports");
    w.BeginArray();
    for (const auto& s : r.crash_reports) w.String(s);
    w.EndArray();
  }
  w.EndObject();
  return w.Finish();
}

}  // namespace tovra::dashboard
