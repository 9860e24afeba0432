#include "internal/drops/reason.h"

#include <openssl/evp.h>

#include "internal/textutil/cut.h"

namespace tovra::drops {

namespace detail {
Reason MakeReason(std::string_view layer, std::string_view name, ::tovra::drops::Class c) {
  Reason r;
  r.layer_ = std::string(layer);
  r.name_ = std::string(name);
  r.class_ = c;
  return r;
}
}  // namespace detail

bool Reason::Valid() const { return !layer_.empty() && !name_.empty() && drops::Valid(class_); }

Reason Reason::Named(std::string_view name) const {
  if (name.empty()) return *this;
  if (name.size() <= kMaxNameBytes) return detail::MakeReason(layer_, name, class_);

  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int digest_len = 0;
  EVP_Digest(name.data(), name.size(), digest, &digest_len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shortened(name.substr(0, textutil::CutIndex(name, kNameCutBytes)));
  shortened += "\xE2\x80\xA6#";  // "…#"
  for (int i = 0; i < 4; ++i) {
    shortened.push_back(kHex[digest[i] >> 4]);
    shortened.push_back(kHex[digest[i] & 0x0F]);
  }
  return detail::MakeReason(layer_, shortened, class_);
}

}  // namespace tovra::drops
