#include "internal/runtimehealth/figures.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::runtimehealth {
namespace {

TEST(ParseProcStatus, ReadsResidentSetAndThreads) {
  struct Case {
    std::string text;
    std::optional<uint64_t> sys;
    std::optional<uint64_t> threads;
  };
  const std::vector<Case> cases = {
      {"Name:\ttovra\nVmHWM:\t   9000 kB\nVmRSS:\t    5120 kB\nThreads:\t7\n", 5120 * 1024, 7},
      {"VmRSS:\t1 kB", 1024, std::nullopt},  // no final line feed
      {"Threads:\t12\n", std::nullopt, 12},
      {"VmRSS:\t12 MB\nThreads:\t3 x\n", std::nullopt, std::nullopt},  // units not written by the kernel
      {"VmRSS:\t\nThreads:\n", std::nullopt, std::nullopt},
      {"VmRSSX:\t10 kB\nXThreads:\t2\nvmrss:\t5 kB\n", std::nullopt, std::nullopt},
      {"VmRSS:\t18446744073709551615 kB\n", std::nullopt, std::nullopt},  // would overflow in bytes
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    MemoryFigures f;
    ParseProcStatus(c.text, &f);
    EXPECT_EQ(f.sys_bytes, c.sys) << c.text;
    EXPECT_EQ(f.num_threads, c.threads) << c.text;
  }
}

// glibc's allocator keeps statistics; the one the sanitizer build puts in
// its place does not (its mallinfo2 reads all zeros).
#ifdef __SANITIZE_ADDRESS__
constexpr bool kAllocatorKeepsStatistics = false;
#else
constexpr bool kAllocatorKeepsStatistics = true;
#endif

TEST(ReadMemoryFigures, ProvidesWhatThisBuildCanRead) {
  MemoryFigures f = ReadMemoryFigures();
  ASSERT_EQ(f.heap_objects_bytes.has_value(), kAllocatorKeepsStatistics);
  ASSERT_EQ(f.heap_unused_bytes.has_value(), kAllocatorKeepsStatistics);
  ASSERT_TRUE(f.sys_bytes.has_value());
  ASSERT_TRUE(f.num_threads.has_value());
  if (kAllocatorKeepsStatistics) {
    EXPECT_GT(*f.heap_objects_bytes, 0u);
  } else {
    EXPECT_EQ(HeapInuseBytes(), 0u);
  }
  EXPECT_GT(*f.sys_bytes, 0u);
  EXPECT_GE(*f.num_threads, 1u);
  EXPECT_FALSE(f.num_gc.has_value());
  EXPECT_FALSE(f.gc_limiter_last_enabled_cycle.has_value());
}

TEST(ReadMemoryFigures, ProcessCountersAreAlwaysRead) {
  MemoryFigures f = ReadMemoryFigures();
  ASSERT_TRUE(f.sys_bytes.has_value());
  ASSERT_TRUE(f.num_threads.has_value());
  EXPECT_GT(*f.sys_bytes, 0u);
  EXPECT_GE(*f.num_threads, 1u);
  EXPECT_EQ(f.heap_objects_bytes.has_value(), f.heap_unused_bytes.has_value());
  if (!f.heap_objects_bytes) {
    EXPECT_EQ(HeapInuseBytes(), 0u);
  }
}

// Only where the allocator keeps statistics: elsewhere the figure is always
// 0 (ProvidesWhatThisBuildCanRead).
#ifndef __SANITIZE_ADDRESS__
TEST(HeapInuseBytes, FollowsLargeAllocations) {
  // Above the allocator's largest mmap threshold, so the block is mapped on
  // its own and returned to the system when freed.
  constexpr size_t kBlock = 64 << 20;
  const uint64_t before = HeapInuseBytes();
  auto block = std::make_unique<char[]>(kBlock);
  block[0] = 1;
  block[kBlock - 1] = 1;
  const uint64_t during = HeapInuseBytes();
  EXPECT_GE(during, before + kBlock);
  block.reset();
  EXPECT_LT(HeapInuseBytes(), during);
}
#endif

}  // namespace
}  // namespace tovra::runtimehealth
