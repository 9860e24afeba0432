#include "internal/forwardproxy/block_notice.h"

#include <chrono>
#include <exception>
#include <string>

#include "internal/log/log.h"

namespace tovra::forwardproxy {

void EnqueueBlockNotice(const Options& opts, std::string_view summary, std::int64_t pid, std::string_view host,
                        std::string_view rule_id) {
  if (!opts.notice_sink) return;
  try {
    const std::string session = pid > 0 && opts.session_lookup ? opts.session_lookup(pid) : "";
    hookwire::Notice n;
    n.lane = "network";
    n.rule = std::string(rule_id);
    n.summary = std::string(summary);
    n.detail = std::string(host);
    n.at_unix = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
    opts.notice_sink(session, n);
  } catch (const std::exception& e) {
    log::Warn("notice sink panicked on a network block (notice dropped): {}", e.what());
  } catch (...) {
    log::Warn("notice sink panicked on a network block (notice dropped): {}", "unknown exception");
  }
}

}  // namespace tovra::forwardproxy
