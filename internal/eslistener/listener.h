// The daemon's end of the link to the endpoint extensions: one buffered
// channel per frame kind for the daemon's drains, the counters that account
// for every frame read, the link secret, the authenticated control peer and
// the discovery files through which the extensions find the daemon.
//
// This build has no inbound side: Start opens nothing (the endpoint link is
// gated off by platform::build()), so no socket, discovery file or secret is
// made, no frame arrives and no control peer connects. Every channel stays
// empty until Stop closes it; every counter stays at zero.
#pragma once

#include <atomic>
#include <condition_variable>
#include <thread>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/eslistener/control.h"
#include "internal/eslistener/frame_stats.h"
#include "internal/eslistener/frames.h"
#include "internal/log/structured.h"
#include "internal/task/bounded_queue.h"

namespace tovra::eslistener {

// A Stop whose tasks outlived its wait.
inline constexpr Sentinel kErrStopAbandoned{"eslistener: stop abandoned: the listener's tasks did not exit"};

inline constexpr std::size_t kEventsCapacity = 65536;
inline constexpr std::size_t kNEFlowCapacity = 8192;
inline constexpr std::size_t kNEHTTPCapacity = 8192;
inline constexpr std::size_t kHeartbeatCapacity = 128;
inline constexpr std::size_t kNEFilterFlowCapacity = 16384;
inline constexpr std::size_t kKernelDenyCapacity = 256;
inline constexpr std::size_t kModelContactCapacity = 1024;
inline constexpr std::size_t kLoopbackAttributionCapacity = 1024;

// The discovery files, all in the discovery folder.
inline constexpr std::string_view kDiscoverySocketPath = "es-socket-path";
inline constexpr std::string_view kDiscoveryAuthSecret = "es-auth-secret";
inline constexpr std::string_view kDiscoveryDaemonPID = "daemon.pid";

struct Config {
  // The link's socket file.
  std::string socket_path;
  // Where the listener logs; absent: JSON lines on standard output at info.
  std::optional<log::StructuredLogger> logger;
  // The folder of the discovery files. Empty: no discovery files at all
  // (Stop then removes none, rather than resolving the names against the
  // working folder).
  std::string discovery_dir;
};

template <class T>
using Channel = task::BoundedQueue<T>;

class Listener {
 public:
  // An idle listener; opens and writes nothing. Cannot fail.
  explicit Listener(Config cfg);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Returns at once; nothing to open on this build.
  Status Start();
  // Closes every channel and removes the socket and discovery files. Call
  // at most once. Fails, wrapping kErrStopAbandoned, only when the
  // listener's tasks outlive the stop wait; the channels then close when
  // they exit.
  Status Stop();

  Channel<ESEvent>& Events() { return events_; }
  Channel<NEFlowEvent>& NEFlowEvents() { return ne_flow_events_; }
  Channel<NEHTTPEvent>& NEHTTPEvents() { return ne_http_events_; }
  Channel<NEHeartbeat>& NEHeartbeats() { return ne_heartbeats_; }
  Channel<ESHeartbeat>& ESHeartbeats() { return es_heartbeats_; }
  Channel<NEFilterHeartbeat>& NEFilterHeartbeats() { return ne_filter_beats_; }
  Channel<NEFilterFlowEvent>& NEFilterFlows() { return ne_filter_flows_; }
  Channel<KernelDenyFrame>& KernelDenyFrames() { return kernel_deny_frames_; }
  Channel<ModelContactFrame>& ModelContacts() { return model_contacts_; }
  Channel<LoopbackAttributionFrame>& LoopbackAttributions() { return loopback_attributions_; }

  std::uint64_t ESHeartbeatDrops() const { return es_heartbeat_drops_.load(); }
  std::uint64_t NEFilterBeatDrops() const { return ne_filter_beat_drops_.load(); }
  // The link secret; empty on this build.
  std::string Secret() const { return secret_; }
  FrameStats Stats() const;

  // --- control channel (control_channel.cc) ---

  // Seals body with the link secret and writes it to the control peer.
  // Sealing errors come first, then kErrNoControlPeer; a failed write drops
  // the peer. Safe from any thread.
  Status SendControl(std::string_view body);
  // Installs the callback run when a control peer becomes ready.
  void SetControlPeerReady(std::function<void()> callback);
  bool ControlPeerConnected() const;
  std::uint64_t ControlPeerID() const;
  // A copy of the peer's declared capabilities; none without a peer or when
  // it declared none (a declared empty list stays empty).
  std::optional<std::vector<std::string>> ControlPeerCapabilities() const;
  std::uint64_t ControlDrops() const { return control_drops_.load(); }
  std::uint64_t ControlSends() const { return control_sends_.load(); }
  std::uint64_t ControlPeersRefused() const { return control_peers_refused_.load(); }

  // The registration the inbound side makes once a connection proved it
  // holds the secret: it becomes the control peer (its id drawn from the
  // peer sequence) and the ready callback runs. Nothing calls it on this
  // build, where no connection is ever accepted.
  std::uint64_t RegisterControlPeer(std::shared_ptr<ControlConn> conn,
                                    std::optional<std::vector<std::string>> capabilities);
  // Clears the peer only when conn is still the current one.
  void UnregisterControlPeer(const ControlConn* conn);
  void FailControlPeer(const std::shared_ptr<ControlConn>& conn);

  // Tests only: how long Stop waits, and a stand-in for one task of the link
  // that Stop waits for (an accept loop or a connection handler); the task
  // ends when the returned function is called.
  void SetStopWaitForTesting(std::chrono::nanoseconds d) { stop_wait_ = d; }
  std::function<void()> HoldTaskForTesting();
  const log::StructuredLogger& logger() const { return logger_; }

 private:
  void CloseChannels();
  void RemoveStaleFiles();

  Config cfg_;
  Channel<ESEvent> events_{kEventsCapacity};
  Channel<NEFlowEvent> ne_flow_events_{kNEFlowCapacity};
  Channel<NEHTTPEvent> ne_http_events_{kNEHTTPCapacity};
  Channel<NEHeartbeat> ne_heartbeats_{kHeartbeatCapacity};
  Channel<ESHeartbeat> es_heartbeats_{kHeartbeatCapacity};
  std::atomic<std::uint64_t> es_heartbeat_drops_{0};
  Channel<NEFilterHeartbeat> ne_filter_beats_{kHeartbeatCapacity};
  std::atomic<std::uint64_t> ne_filter_beat_drops_{0};
  Channel<NEFilterFlowEvent> ne_filter_flows_{kNEFilterFlowCapacity};
  Channel<KernelDenyFrame> kernel_deny_frames_{kKernelDenyCapacity};
  Channel<ModelContactFrame> model_contacts_{kModelContactCapacity};
  Channel<LoopbackAttributionFrame> loopback_attributions_{kLoopbackAttributionCapacity};
  log::StructuredLogger logger_;
  std::string secret_;

  mutable std::mutex control_mu_;
  std::shared_ptr<ControlConn> control_conn_;
  std::function<void()> on_control_peer_ready_;
  std::optional<std::vector<std::string>> control_caps_;
  std::uint64_t control_peer_ = 0;
  std::uint64_t control_peer_high_ = 0;
  std::atomic<std::uint64_t> control_peers_refused_{0};
  std::atomic<std::uint64_t> peer_seq_{0};
  std::mutex control_write_mu_;
  std::atomic<std::uint64_t> control_drops_{0};
  std::atomic<std::uint64_t> control_sends_{0};

  FrameCounters counters_;
  std::chrono::nanoseconds stop_wait_{std::chrono::seconds(2)};
  std::atomic<bool> accept_running_{false};
  std::mutex conns_mu_;
  std::size_t live_conns_ = 0;
  bool stopping_ = false;
  // The link's own tasks (the accept loop and the connection handlers):
  // Stop closes the channels only once every one has ended.
  std::mutex wg_mu_;
  std::condition_variable wg_cv_;
  std::size_t wg_ = 0;
  std::jthread closer_;
};

}  // namespace tovra::eslistener
