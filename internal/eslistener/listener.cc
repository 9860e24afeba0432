#include "internal/eslistener/listener.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "internal/eslistener/drop_reasons.h"
#include "internal/textfmt/duration.h"

namespace tovra::eslistener {

namespace {

log::StructuredLogger DefaultLogger() { return log::StructuredLogger(log::StandardOutput()); }

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace

Listener::Listener(Config cfg)
    : cfg_(std::move(cfg)), logger_((cfg_.logger ? *cfg_.logger : DefaultLogger()).With("component", "eslistener")) {
  (void)DropReasons();
  counters_.since_unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
}

Listener::~Listener() {
  if (closer_.joinable()) closer_.join();
}

Status Listener::Start() { return {}; }

FrameStats Listener::Stats() const { return SnapshotFrameStats(counters_); }

std::function<void()> Listener::HoldTaskForTesting() {
  {
    std::lock_guard lock(wg_mu_);
    ++wg_;
  }
  return [this] {
    std::lock_guard lock(wg_mu_);
    if (--wg_ == 0) wg_cv_.notify_all();
  };
}

void Listener::CloseChannels() {
  events_.Close();
  ne_flow_events_.Close();
  ne_http_events_.Close();
  ne_heartbeats_.Close();
  es_heartbeats_.Close();
  ne_filter_beats_.Close();
  ne_filter_flows_.Close();
  kernel_deny_frames_.Close();
  model_contacts_.Close();
  loopback_attributions_.Close();
}

void Listener::RemoveStaleFiles() {
  std::vector<std::string> paths;
  if (!cfg_.socket_path.empty()) paths.push_back(cfg_.socket_path);
  // Without a discovery folder there are no discovery files: the bare names
  // would name files of the working folder that are not the link's.
  if (!cfg_.discovery_dir.empty()) {
    for (std::string_view name : {kDiscoverySocketPath, kDiscoveryAuthSecret, kDiscoveryDaemonPID}) {
      paths.push_back(JoinPath(cfg_.discovery_dir, name));
    }
  }
  for (const std::string& p : paths) {
    if (::remove(p.c_str()) == 0 || errno == ENOENT) continue;
    const int err = errno;
    logger_.Warn("eslistener: stale file left behind on shutdown",
                 {{"path", p},
                  {"error", fmt::format("remove {}: {}", p, std::strerror(err))},
                  {"impact", "the next daemon start will read it"}});
  }
}

Status Listener::Stop() {
  {
    std::lock_guard lock(conns_mu_);
    stopping_ = true;
  }
  {
    // A failing send may still hold the peer; the link is going away.
    std::lock_guard lock(control_mu_);
    control_conn_.reset();
    control_peer_ = 0;
  }
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
  };
  auto sig = std::make_shared<Signal>();
  closer_ = std::jthread([this, sig] {
    {
      std::unique_lock lock(wg_mu_);
      wg_cv_.wait(lock, [&] { return wg_ == 0; });
    }
    CloseChannels();
    std::lock_guard lock(sig->mu);
    sig->closed = true;
    sig->cv.notify_all();
  });
  bool closed;
  {
    std::unique_lock lock(sig->mu);
    closed = sig->cv.wait_for(lock, stop_wait_, [&] { return sig->closed; });
  }

  Status result;
  if (!closed) {
    std::size_t live;
    {
      std::lock_guard lock(conns_mu_);
      live = live_conns_;
    }
    const bool accept = accept_running_.load();
    const std::int64_t in_flight = Stats().in_flight;
    std::string who;
    if (live > 0 && accept) {
      who = fmt::format("{} connection handler(s) and the accept loop", live);
    } else if (live > 0) {
      who = fmt::format("{} connection handler(s)", live);
    } else if (accept) {
      who = "the accept loop";
    } else {
      who = "a listener task it does not track";
    }
    const std::string waited = textfmt::FormatDuration(stop_wait_);
    result = Fail(WrapAs(Error(kErrStopAbandoned),
                         fmt::format("{}: {} still running {} after Stop closed the listener and every connection, "
                                     "{} frame(s) in flight; the event channels close when they exit",
                                     kErrStopAbandoned.text, who, waited, in_flight)));
    logger_.Error(
        "eslistener: stop abandoned: the listener's tasks did not exit after the listener and every connection were "
        "closed (a daemon fault); the event channels close when they do",
        {{"handlers", static_cast<std::uint64_t>(live)},
         {"accept_loop", accept},
         {"waited", waited},
         {"frames_in_flight", in_flight}});
  }
  RemoveStaleFiles();
  if (result) logger_.Info("ES event listener stopped");
  return result;
}

}  // namespace tovra::eslistener
