// The control channel: sealing, sending and the control-peer state.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include "internal/crypto/hex.h"
#include "internal/eslistener/control.h"
#include "internal/eslistener/listener.h"
#include "internal/json/writer.h"

namespace tovra::eslistener {

Result<std::string> SealControlFrame(std::string_view secret, std::string_view body) {
  if (body.empty()) return Fail(Error("eslistener: refusing to seal an empty control body"));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const unsigned char kNoKey = 0;
  const void* key = secret.empty() ? static_cast<const void*>(&kNoKey) : static_cast<const void*>(secret.data());
  if (HMAC(EVP_sha256(), key, static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(body.data()),
           body.size(), mac, &mac_len) == nullptr) {
    return Fail(Error("eslistener: marshal control envelope: hmac-sha256 failed"));
  }
  json::Writer w;
  w.BeginObject();
  w.IntField("v", 1);
  w.StringField("type", "tovra.control.v1");
  w.StringField("alg", "hmac-sha256");
  w.StringField("mac", crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(mac), mac_len)));
  w.StringField("body", crypto::Base64Encode(body));
  w.EndObject();
  auto envelope = w.Finish();
  if (!envelope) return Fail(Wrap(envelope.error(), "eslistener: marshal control envelope"));
  if (envelope->size() > kMaxControlEnvelope) {
    return Fail(Error(fmt::format("eslistener: control frame is {} bytes, over the {} cap", envelope->size(),
                                  kMaxControlEnvelope)));
  }
  const std::uint32_t n = static_cast<std::uint32_t>(envelope->size());
  std::string frame;
  frame.reserve(4 + envelope->size());
  frame.push_back(static_cast<char>((n >> 24) & 0xff));
  frame.push_back(static_cast<char>((n >> 16) & 0xff));
  frame.push_back(static_cast<char>((n >> 8) & 0xff));
  frame.push_back(static_cast<char>(n & 0xff));
  frame += *envelope;
  return frame;
}

Status Listener::SendControl(std::string_view body) {
  auto frame = SealControlFrame(secret_, body);
  if (!frame) {
    control_drops_.fetch_add(1);
    return Fail(frame.error());
  }
  std::shared_ptr<ControlConn> conn;
  {
    std::lock_guard lock(control_mu_);
    conn = control_conn_;
  }
  if (!conn) {
    control_drops_.fetch_add(1);
    return Fail(Error(kErrNoControlPeer));
  }
  std::lock_guard write_lock(control_write_mu_);
  if (auto st = conn->SetWriteDeadline(std::chrono::steady_clock::now() + kControlWriteTimeout); !st) {
    control_drops_.fetch_add(1);
    FailControlPeer(conn);
    return Fail(Wrap(st.error(), "eslistener: control write deadline"));
  }
  auto wrote = conn->Write(*frame);
  if (!wrote || *wrote < frame->size()) {
    control_drops_.fetch_add(1);
    FailControlPeer(conn);
    if (!wrote) return Fail(Wrap(wrote.error(), "eslistener: control write"));
    return Fail(Error(fmt::format("eslistener: control write: short write: {} of {} bytes", *wrote, frame->size())));
  }
  (void)conn->SetWriteDeadline({});
  control_sends_.fetch_add(1);
  return {};
}

void Listener::SetControlPeerReady(std::function<void()> callback) {
  std::lock_guard lock(control_mu_);
  on_control_peer_ready_ = std::move(callback);
}

bool Listener::ControlPeerConnected() const {
  std::lock_guard lock(control_mu_);
  return control_conn_ != nullptr;
}

std::uint64_t Listener::ControlPeerID() const {
  std::lock_guard lock(control_mu_);
  return control_peer_;
}

std::optional<std::vector<std::string>> Listener::ControlPeerCapabilities() const {
  std::lock_guard lock(control_mu_);
  if (!control_conn_ || !control_caps_) return std::nullopt;
  return *control_caps_;
}

std::uint64_t Listener::RegisterControlPeer(std::shared_ptr<ControlConn> conn,
                                            std::optional<std::vector<std::string>> capabilities) {
  std::function<void()> ready;
  std::uint64_t id;
  {
    std::lock_guard lock(control_mu_);
    id = peer_seq_.fetch_add(1) + 1;
    control_conn_ = std::move(conn);
    control_caps_ = std::move(capabilities);
    control_peer_ = id;
    control_peer_high_ = std::max(control_peer_high_, id);
    ready = on_control_peer_ready_;
  }
  if (ready) ready();
  return id;
}

void Listener::UnregisterControlPeer(const ControlConn* conn) {
  std::lock_guard lock(control_mu_);
  if (control_conn_.get() != conn) return;
  control_conn_.reset();
  control_peer_ = 0;
}

void Listener::FailControlPeer(const std::shared_ptr<ControlConn>& conn) {
  UnregisterControlPeer(conn.get());
  conn->Close();
}

}  // namespace tovra::eslistener
