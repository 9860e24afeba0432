#include "internal/classify/text_memo.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "internal/crypto/random.h"

namespace tovra::classify {

std::size_t TextMemoEntrySize(const TextMemoEntry& entry) {
  std::size_t n = 128 + 40 * entry.steps.size();
  for (const Candidate& c : entry.candidates) n += c.rule.size() + c.key.size() + 16 * c.mask_spans.size() + 128;
  return n;
}

// Poly1305 reads the text once at several times the speed of HMAC-SHA256
// (some 0.1 against 0.9 ms a MiB here). Its key serves every text, which is
// sound for this use because no tag ever leaves the process: as a universal
// hash under a secret key, two different texts of L bytes share a tag with a
// chance of at most 8 * ceil(L / 16) / 2^106, below 2^-80 up to 64 MiB.
struct TextMemo::Mac {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* keyed = nullptr;  // initialised with the key; duplicated per use

  ~Mac() {
    EVP_MAC_CTX_free(keyed);
    EVP_MAC_free(mac);
  }

  bool Init(const unsigned char* key) {
    mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    if (mac == nullptr) return false;
    keyed = EVP_MAC_CTX_new(mac);
    return keyed != nullptr && EVP_MAC_init(keyed, key, 32, nullptr) == 1;
  }
};

std::size_t TextMemo::KeyHash::operator()(const Key& k) const {
  std::size_t h;
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

TextMemo::TextMemo(std::size_t max_entries, std::size_t max_bytes) : max_(max_entries), max_bytes_(max_bytes) {}
TextMemo::~TextMemo() = default;

std::unique_ptr<TextMemo> TextMemo::New(std::size_t max_entries, std::size_t max_bytes) {
  auto key = crypto::RandomBytes(32);
  if (!key) return nullptr;
  std::unique_ptr<TextMemo> m(new TextMemo(max_entries, max_bytes));
  m->mac_ = std::make_unique<Mac>();
  if (!m->mac_->Init(key->bytes())) return nullptr;
  return m;
}

std::optional<TextMemo::Key> TextMemo::KeyOf(std::string_view text) const {
  Key out{};
  std::uint64_t len = text.size();
  std::memcpy(out.data() + 16, &len, sizeof len);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(mac_->keyed);
  if (ctx == nullptr) return std::nullopt;
  std::size_t n = 0;
  bool ok = EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1 &&
            EVP_MAC_final(ctx, out.data(), &n, 16) == 1 && n == 16;
  EVP_MAC_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

std::shared_ptr<const TextMemoEntry> TextMemo::Get(const Key& key) {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->entry;
}

void TextMemo::Put(const Key& key, std::shared_ptr<const TextMemoEntry> entry) {
  std::size_t size = TextMemoEntrySize(*entry);
  std::lock_guard lock(mu_);
  if (auto it = by_key_.find(key); it != by_key_.end()) {
    bytes_ -= it->second->size;
    order_.erase(it->second);
    by_key_.erase(it);
  }
  if (size > max_bytes_) return;
  order_.push_front(Slot{key, std::move(entry), size});
  by_key_.emplace(key, order_.begin());
  bytes_ += size;
  while (!order_.empty() && (order_.size() > max_ || bytes_ > max_bytes_)) {
    const Slot& last = order_.back();
    bytes_ -= last.size;
    by_key_.erase(last.key);
    order_.pop_back();
  }
}

std::size_t TextMemo::Entries() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace tovra::classify
