#include "internal/eventid/keyer.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace tovra::eventid {

struct Keyer::Key {
  std::array<unsigned char, 32> bytes;
};

void Keyer::KeyWiper::operator()(Key* k) const {
  OPENSSL_cleanse(k->bytes.data(), k->bytes.size());
  delete k;
}

Keyer::~Keyer() = default;

namespace {

void AppendField(std::string& out, std::string_view field) {
  const std::uint64_t n = field.size();
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out.append(field);
}

}  // namespace

std::string Keyer::Digest(Kind kind, std::span<const std::string_view> fields) const {
  std::size_t total = 8 + kind.size();
  for (std::string_view f : fields) total += 8 + f.size();
  std::string input;
  input.reserve(total);
  AppendField(input, kind);
  for (std::string_view f : fields) AppendField(input, f);

  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), key_->bytes.data(), static_cast<int>(key_->bytes.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac,
           &mac_len) == nullptr ||
      mac_len != 32) {
    std::fputs("eventid: HMAC-SHA256 failed\n", stderr);
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < mac_len; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0x0F]);
  }
  OPENSSL_cleanse(mac, sizeof mac);
  return out;
}

std::string Keyer::ID(Kind kind, std::span<const std::string_view> fields) const {
  std::string out(kind);
  out.push_back('_');
  out.append(Digest(kind, fields), 0, 24);
  return out;
}

Keyer New() {
  std::unique_ptr<Keyer::Key, Keyer::KeyWiper> key(new Keyer::Key{});
  if (RAND_bytes(key->bytes.data(), static_cast<int>(key->bytes.size())) != 1) {
    std::fputs("eventid: secure random source failed\n", stderr);
    std::abort();
  }
  return Keyer(std::move(key));
}

const Keyer& Process() {
  static const Keyer keyer = New();
  return keyer;
}

std::ostream& operator<<(std::ostream& os, const Keyer&) { return os << kRedactedText; }

}  // namespace tovra::eventid
