// Key material in memory: a byte string that is wiped when it is destroyed,
// overwritten or moved from, so a freed buffer never keeps a seed, a private
// key text or a derived key.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovra::crypto {

// Overwrites every byte of s's buffer (its capacity, not just its size) and
// empties it.
void Wipe(std::string& s);
// Overwrites n bytes at p.
void WipeBytes(void* p, std::size_t n);

// Copies are allowed (each user of the device key holds its own); every copy
// wipes its own buffer. Never formatted or logged: there is no stream or fmt
// support on purpose.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string bytes) : bytes_(std::move(bytes)) {}
  explicit Secret(std::string_view bytes) : bytes_(bytes) {}
  Secret(const Secret& other) = default;
  Secret(Secret&& other) noexcept;
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  std::string_view view() const { return bytes_; }
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(bytes_.data()); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  bool operator==(const Secret& other) const;

 private:
  std::string bytes_;
};

}  // namespace tovra::crypto
