// A stand-in control plane with state, for the daemon's cloud link: it
// registers machines, verifies every device-key assertion it is shown (the
// machine token, the possession proof, the rotation bind with both of its
// signatures, the retire) against the keys bound to the machine, answers
// heartbeats and the clock probe, and can be told to fail an operation. Its
// Handler plugs into Server; requests it does not know go to the script.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/fakecloud/fakecloud.h"

namespace tovra::fakecloud {

struct ControlPlaneOptions {
  std::string machine_id = "0b7c6d8e-1f2a-4b3c-9d4e-5f6a7b8c9d0e";
  std::string org_id = "7d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  std::string service_token;  // handed out at registration when not empty
  std::chrono::seconds token_life{3600};
  std::string policy_hash;  // in every heartbeat answer
  // The audiences the client signs for.
  std::string token_audience = "tovra-machine-token";
  std::string rotation_audience = "tovra-key-rotation";
  std::string retire_audience = "tovra-key-retire";
  // The server's clock: the local clock plus this offset ("Date" answers).
  std::chrono::seconds clock_offset{0};
};

// The operations FailNext names.
inline constexpr std::string_view kOpRegister = "register";
inline constexpr std::string_view kOpToken = "token";
inline constexpr std::string_view kOpBind = "bind";
inline constexpr std::string_view kOpRetire = "retire";
inline constexpr std::string_view kOpHeartbeat = "heartbeat";

class ControlPlane {
 public:
  explicit ControlPlane(ControlPlaneOptions options = {});

  // The handler to give ServerOptions.
  Handler handler();

  // The next `times` requests of op answer status (times < 0: all of them).
  void FailNext(std::string_view op, int status, int times = 1);
  // A public key (PEM) bound to the machine, as registration would bind it.
  void BindKey(const std::string& pubkey_pem);
  // Makes a bound key unbound, as an administrator would.
  void UnbindAll();

  int registrations() const;
  std::string registered_pubkey() const;
  std::vector<std::string> live_keys() const;
  std::vector<std::string> retired_keys() const;
  // Operations that verified (e.g. "token", "bind", "bind:sig_new", "retire").
  std::vector<std::string> verified() const;
  std::vector<std::string> tokens_issued() const;
  int heartbeats() const;
  std::string last_heartbeat_body() const;
  std::string last_heartbeat_auth() const;

 private:
  std::optional<Answer> Route(const Recorded& r);
  std::optional<Answer> Injected(std::string_view op);
  // The claims when the signature verifies under one of the live keys (or
  // under `key` when given); nullopt otherwise.
  std::optional<std::string> Verify(const std::string& assertion_b64, const std::string& sig_b64,
                                    const std::string& audience, const std::string* key) const;
  std::string Date() const;

  ControlPlaneOptions opts_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, int>> fail_;  // op -> (status, times)
  int registrations_ = 0;
  std::string registered_pubkey_;
  std::vector<std::string> live_;
  std::vector<std::string> retired_;
  std::vector<std::string> verified_;
  std::vector<std::string> tokens_;
  int heartbeats_ = 0;
  std::string last_heartbeat_body_;
  std::string last_heartbeat_auth_;
  int bindings_ = 0;
};

}  // namespace tovra::fakecloud
