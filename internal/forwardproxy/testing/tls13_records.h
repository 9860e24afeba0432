// TLS 1.3 application records sealed and opened outside OpenSSL's record
// layer, for the fake origin and the download benchmark: OpenSSL does the
// handshake, these take its traffic secret (from the key log callback) and
// cut the bulk of a transfer into records on several threads at once, which
// OpenSSL's one-record-at-a-time writes cannot do. Only
// TLS_AES_128_GCM_SHA256.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::forwardproxy::nettest::tls13 {

inline constexpr std::size_t kMaxPlain = 16384;
inline constexpr std::size_t kHeader = 5;
inline constexpr std::size_t kTag = 16;
inline constexpr unsigned char kApplicationData = 23;
inline constexpr unsigned char kAlert = 21;

struct TrafficKeys {
  std::array<unsigned char, 16> key{};
  std::array<unsigned char, 12> iv{};
};

// HKDF-Expand-Label(secret, label, "", length) over SHA-256; length <= 32.
inline std::vector<unsigned char> ExpandLabel(const std::vector<unsigned char>& secret, std::string_view label,
                                              std::size_t length) {
  std::string info;
  info.push_back(static_cast<char>(length >> 8));
  info.push_back(static_cast<char>(length & 0xff));
  const std::string full = "tls13 " + std::string(label);
  info.push_back(static_cast<char>(full.size()));
  info += full;
  info.push_back(0);  // no context
  info.push_back(1);  // T(1)
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(info.data()),
       info.size(), out, &out_len);
  return std::vector<unsigned char>(out, out + std::min<std::size_t>(length, out_len));
}

inline TrafficKeys KeysFromSecret(const std::vector<unsigned char>& secret) {
  TrafficKeys k;
  const auto key = ExpandLabel(secret, "key", k.key.size());
  const auto iv = ExpandLabel(secret, "iv", k.iv.size());
  std::copy(key.begin(), key.end(), k.key.begin());
  std::copy(iv.begin(), iv.end(), k.iv.begin());
  return k;
}

// The secret a key log line names for this connection ("SERVER_TRAFFIC_SECRET_0"),
// kept in the SSL's ex data by KeyLogInto.
inline int SecretSlot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

struct Secrets {
  std::vector<unsigned char> server_traffic_0;
};

inline void KeyLog(const SSL* ssl, const char* line) {
  auto* s = static_cast<Secrets*>(SSL_get_ex_data(ssl, SecretSlot()));
  constexpr std::string_view kName = "SERVER_TRAFFIC_SECRET_0 ";
  const std::string_view l(line);
  if (s == nullptr || l.rfind(kName, 0) != 0) return;
  const std::size_t sp = l.find(' ', kName.size());
  if (sp == std::string_view::npos) return;
  const std::string_view hex = l.substr(sp + 1);
  s->server_traffic_0.clear();
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    s->server_traffic_0.push_back(static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
}

// Makes the context hand each connection's secrets to the Secrets its SSL
// carries (set with SSL_set_ex_data(ssl, SecretSlot(), &secrets)).
inline void KeyLogInto(SSL_CTX* ctx) { SSL_CTX_set_keylog_callback(ctx, &KeyLog); }

inline void Nonce(const TrafficKeys& k, std::uint64_t seq, unsigned char out[12]) {
  std::memcpy(out, k.iv.data(), 12);
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<unsigned char>(seq >> (8 * i));
}

class Sealer {
 public:
  explicit Sealer(const TrafficKeys& k) : keys_(k), ctx_(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free) {
    EVP_EncryptInit_ex(ctx_.get(), EVP_aes_128_gcm(), nullptr, keys_.key.data(), nullptr);
  }
  // Appends one record of type `type` holding data[0, n) (n <= kMaxPlain).
  void Seal(std::uint64_t seq, unsigned char type, const unsigned char* data, std::size_t n,
            std::vector<unsigned char>& out) {
    const std::size_t len = n + 1 + kTag;
    const std::size_t at = out.size();
    out.resize(at + kHeader + len);
    unsigned char* h = out.data() + at;
    h[0] = kApplicationData;
    h[1] = 3;
    h[2] = 3;
    h[3] = static_cast<unsigned char>(len >> 8);
    h[4] = static_cast<unsigned char>(len & 0xff);
    unsigned char nonce[12];
    Nonce(keys_, seq, nonce);
    int w = 0;
    EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx_.get(), nullptr, &w, h, kHeader);
    unsigned char* c = h + kHeader;
    EVP_EncryptUpdate(ctx_.get(), c, &w, data, static_cast<int>(n));
    EVP_EncryptUpdate(ctx_.get(), c + n, &w, &type, 1);
    EVP_EncryptFinal_ex(ctx_.get(), c + n + 1, &w);
    EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, kTag, c + n + 1);
  }

 private:
  TrafficKeys keys_;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx_;
};

class Opener {
 public:
  explicit Opener(const TrafficKeys& k) : keys_(k), ctx_(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free) {
    EVP_DecryptInit_ex(ctx_.get(), EVP_aes_128_gcm(), nullptr, keys_.key.data(), nullptr);
  }
  // Opens the record at rec (header included, `size` bytes in all) into
  // out; answers the inner content type, or -1 when it does not verify.
  int Open(std::uint64_t seq, const unsigned char* rec, std::size_t size, unsigned char* out, std::size_t* n) {
    if (size < kHeader + 1 + kTag) return -1;
    const std::size_t clen = size - kHeader - kTag;
    unsigned char nonce[12];
    Nonce(keys_, seq, nonce);
    int w = 0;
    EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(ctx_.get(), nullptr, &w, rec, kHeader);
    EVP_DecryptUpdate(ctx_.get(), out, &w, rec + kHeader, static_cast<int>(clen));
    EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, kTag, const_cast<unsigned char*>(rec + kHeader + clen));
    if (EVP_DecryptFinal_ex(ctx_.get(), out + clen, &w) != 1) return -1;
    std::size_t end = clen;
    while (end > 0 && out[end - 1] == 0) --end;  // padding
    if (end == 0) return -1;
    *n = end - 1;
    return out[end - 1];
  }

 private:
  TrafficKeys keys_;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx_;
};

}  // namespace tovra::forwardproxy::nettest::tls13
