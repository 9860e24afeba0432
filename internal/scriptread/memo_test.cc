#include "internal/scriptread/memo.h"

#include <gtest/gtest.h>

namespace tovra::scriptread {

// Stores entries directly: this build has no script reading, so the memo's
// insertion is not part of it.
struct MemoTestAccess {
  static void Put(Memo& m, std::string rel, std::size_t text_bytes) {
    std::lock_guard lock(m.mu_);
    MemoKey key{.root = "/r", .rel = rel};
    Body body;
    body.rel_path = rel;
    body.text.assign(text_bytes, 'x');
    m.order_.push_back({key, std::move(body), m.now_->Now().mono});
    m.entries_[key] = std::prev(m.order_.end());
    m.bytes_ += text_bytes;
    m.EvictLocked();
  }
  static std::vector<std::string> Rels(Memo& m) {
    std::lock_guard lock(m.mu_);
    std::vector<std::string> out;
    for (const auto& e : m.order_) out.push_back(e.key.rel);
    EXPECT_EQ(m.entries_.size(), m.order_.size());
    return out;
  }
};

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

TEST(Memo, AbsentMemoCountsNothing) {
  EXPECT_EQ(Memo::Bytes(nullptr), 0u);
  EXPECT_EQ(Memo::Len(nullptr), 0u);
}

TEST(Memo, EvictionKeepsTheBounds) {
  clock::Fake clk(std::chrono::system_clock::now());
  {
    Memo m(2, 1000, 1h, clk);
    MemoTestAccess::Put(m, "a", 10);
    MemoTestAccess::Put(m, "b", 20);
    MemoTestAccess::Put(m, "c", 30);
    EXPECT_EQ(MemoTestAccess::Rels(m), (Strings{"b", "c"}));
    EXPECT_EQ(Memo::Len(&m), 2u);
    EXPECT_EQ(Memo::Bytes(&m), 50u);
  }
  {
    Memo m(10, 100, 1h, clk);
    MemoTestAccess::Put(m, "a", 60);
    MemoTestAccess::Put(m, "b", 30);
    MemoTestAccess::Put(m, "c", 20);
    EXPECT_EQ(MemoTestAccess::Rels(m), (Strings{"b", "c"}));
    EXPECT_EQ(Memo::Bytes(&m), 50u);
    MemoTestAccess::Put(m, "big", 101);
    EXPECT_TRUE(MemoTestAccess::Rels(m).empty());
    EXPECT_EQ(Memo::Bytes(&m), 0u);
  }
  {
    Memo m(10, 1000, 1min, clk);
    MemoTestAccess::Put(m, "old", 10);
    clk.Advance(45s);
    MemoTestAccess::Put(m, "mid", 10);
    clk.Advance(30s);
    MemoTestAccess::Put(m, "new", 10);
    EXPECT_EQ(MemoTestAccess::Rels(m), (Strings{"mid", "new"}));
    EXPECT_EQ(Memo::Bytes(&m), 20u);
  }
}

TEST(Body, OpaqueProduced) {
  Body b;
  EXPECT_FALSE(b.OpaqueProduced());
  b.opaque = {"eval_dynamic"};
  EXPECT_TRUE(b.OpaqueProduced());
}

}  // namespace
}  // namespace tovra::scriptread
