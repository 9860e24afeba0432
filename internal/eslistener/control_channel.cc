// The control channel: sealing, sending and the control-peer state.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "internal/eslistener/control.h"
#include "internal/eslistener/listener.h"

namespace tovra::eslistener {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every pair of base64 digits for a 12-bit value, so that three input bytes
// take two lookups.
struct PairTable {
  std::array<std::uint16_t, 4096> pair{};
  PairTable() {
    for (unsigned i = 0; i < 4096; ++i) {
      const char two[2] = {kB64[i >> 6], kB64[i & 63]};
      std::memcpy(&pair[i], two, 2);
    }
  }
};

// Standard base64 with padding of in, written at out (4 * ceil(n / 3) bytes).
void EncodeBase64(std::string_view in, char* out) {
  static const PairTable t;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t n = in.size();
  // Six bytes a step through one 8-byte load while at least 8 remain.
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    v = __builtin_bswap64(v);
    const std::uint64_t quad = std::uint64_t(t.pair[(v >> 52) & 0xfff]) | (std::uint64_t(t.pair[(v >> 40) & 0xfff]) << 16) |
                               (std::uint64_t(t.pair[(v >> 28) & 0xfff]) << 32) |
                               (std::uint64_t(t.pair[(v >> 16) & 0xfff]) << 48);
    std::memcpy(out, &quad, 8);
    p += 6;
    n -= 6;
    out += 8;
  }
  while (n >= 3) {
    const std::uint32_t v = (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
    std::memcpy(out, &t.pair[v >> 12], 2);
    std::memcpy(out + 2, &t.pair[v & 0xfff], 2);
    p += 3;
    n -= 3;
    out += 4;
  }
  if (n == 1) {
    out[0] = kB64[p[0] >> 2];
    out[1] = kB64[(p[0] & 3) << 4];
    out[2] = out[3] = '=';
  } else if (n == 2) {
    out[0] = kB64[p[0] >> 2];
    out[1] = kB64[((p[0] & 3) << 4) | (p[1] >> 4)];
    out[2] = kB64[(p[1] & 15) << 2];
    out[3] = '=';
  }
}

constexpr std::string_view kEnvelopeHead = R"({"v":1,"type":"tovra.control.v1","alg":"hmac-sha256","mac":")";
constexpr std::string_view kEnvelopeBody = R"(","body":")";
constexpr std::string_view kEnvelopeTail = R"("})";

}  // namespace

Result<std::string> SealControlFrame(std::string_view secret, std::string_view body) {
  if (body.empty()) return Fail(Error("eslistener: refusing to seal an empty control body"));
  // The envelope's members hold only hexadecimal and base64 digits, which the
  // compact JSON form writes unescaped, so it is laid out directly.
  const std::size_t b64_len = 4 * ((body.size() + 2) / 3);
  const std::size_t json_len =
      kEnvelopeHead.size() + 64 + kEnvelopeBody.size() + b64_len + kEnvelopeTail.size();
  if (json_len > kMaxControlEnvelope) {
    return Fail(Error(fmt::format("eslistener: control frame is {} bytes, over the {} cap", json_len,
                                  kMaxControlEnvelope)));
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const unsigned char kNoKey = 0;
  const void* key = secret.empty() ? static_cast<const void*>(&kNoKey) : static_cast<const void*>(secret.data());
  if (HMAC(EVP_sha256(), key, static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(body.data()),
           body.size(), mac, &mac_len) == nullptr ||
      mac_len != 32) {
    return Fail(Error("eslistener: marshal control envelope: hmac-sha256 failed"));
  }
  std::string frame(4 + json_len, '\0');
  const auto n = static_cast<std::uint32_t>(json_len);
  frame[0] = static_cast<char>((n >> 24) & 0xff);
  frame[1] = static_cast<char>((n >> 16) & 0xff);
  frame[2] = static_cast<char>((n >> 8) & 0xff);
  frame[3] = static_cast<char>(n & 0xff);
  char* w = frame.data() + 4;
  auto put = [&w](std::string_view s) {
    std::memcpy(w, s.data(), s.size());
    w += s.size();
  };
  put(kEnvelopeHead);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < 32; ++i) {
    *w++ = kHex[mac[i] >> 4];
    *w++ = kHex[mac[i] & 15];
  }
  put(kEnvelopeBody);
  EncodeBase64(body, w);
  w += b64_len;
  put(kEnvelopeTail);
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
