#include "internal/daemon/memory_limit.h"

#include <cerrno>
#include <map>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "internal/log/capture_test.h"
#include "internal/log/log.h"
#include "internal/testutil/temp_env.h"
#include "internal/runtimehealth/snapshot.h"
#include "internal/runtimehealth/watch.h"

namespace tovra::daemon {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr std::string_view kV2 = "/sys/fs/cgroup/memory.max";
constexpr std::string_view kV1 = "/sys/fs/cgroup/memory/memory.limit_in_bytes";

// A cgroup tree in memory: a path holds its content, a read error, or
// nothing (not found).
struct FakeCgroup {
  std::map<std::string, std::string, std::less<>> files;
  std::map<std::string, int, std::less<>> errors;  // errno per path

  MemoryFileReader Reader() const {
    return [this](std::string_view path) -> Result<std::string> {
      if (auto e = errors.find(path); e != errors.end()) {
        return Fail(Error::FromErrno(e->second, "open " + std::string(path)));
      }
      if (auto f = files.find(path); f != files.end()) return f->second;
      return Fail(Error::FromErrno(ENOENT, "open " + std::string(path)));
    };
  }
};

cloud::DaemonConfig WithLimit(std::optional<int64_t> mb) {
  cloud::DaemonConfig c;
  c.memory_limit_mb = mb;
  return c;
}

TEST(CgroupMemoryLimit, Files) {
  struct Case {
    std::string name;
    std::optional<std::string> v2, v1;
    int v2_errno = 0;
    int64_t want = 0;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"v2 number", "1073741824\n", std::nullopt, 0, kGiB, ""},
      {"v2 max", "max\n", "123", 0, 0, ""},
      {"v2 padded", "  536870912 \n", std::nullopt, 0, 536870912, ""},
      {"v2 just under the ceiling", "4611686018427387903", std::nullopt, 0, 4611686018427387903, ""},
      {"v2 at the ceiling", "4611686018427387904", std::nullopt, 0, 0, ""},
      {"v2 v1-style unlimited", "9223372036854771712", std::nullopt, 0, 0, ""},
      {"v2 zero", "0\n", std::nullopt, 0, 0, "/sys/fs/cgroup/memory.max: malformed content \"0\""},
      {"v2 text", " lots \n", std::nullopt, 0, 0, "/sys/fs/cgroup/memory.max: malformed content \"lots\""},
      {"v2 signed", "+5", std::nullopt, 0, 0, "/sys/fs/cgroup/memory.max: malformed content \"+5\""},
      {"v2 negative", "-1", std::nullopt, 0, 0, "/sys/fs/cgroup/memory.max: malformed content \"-1\""},
      {"v2 empty", "\n", std::nullopt, 0, 0, "/sys/fs/cgroup/memory.max: malformed content \"\""},
      {"v2 too large for 64 bits", "18446744073709551616", std::nullopt, 0, 0,
       "/sys/fs/cgroup/memory.max: malformed content \"18446744073709551616\""},
      {"v2 max is case-sensitive", "MAX", std::nullopt, 0, 0, "/sys/fs/cgroup/memory.max: malformed content \"MAX\""},
      {"v1 number", std::nullopt, "268435456\n", 0, 268435456, ""},
      {"v1 unlimited", std::nullopt, "9223372036854771712\n", 0, 0, ""},
      {"v1 takes no max", std::nullopt, "max", 0, 0,
       "/sys/fs/cgroup/memory/memory.limit_in_bytes: malformed content \"max\""},
      {"neither", std::nullopt, std::nullopt, 0, 0,
       "neither /sys/fs/cgroup/memory.max nor /sys/fs/cgroup/memory/memory.limit_in_bytes exists"},
      {"v2 unreadable", std::nullopt, "268435456", EACCES, 0,
       "/sys/fs/cgroup/memory.max: open /sys/fs/cgroup/memory.max: Permission denied"},
  };
  for (const Case& c : cases) {
    FakeCgroup cg;
    if (c.v2) cg.files.emplace(kV2, *c.v2);
    if (c.v1) cg.files.emplace(kV1, *c.v1);
    if (c.v2_errno != 0) cg.errors.emplace(kV2, c.v2_errno);
    Result<int64_t> got = CgroupMemoryLimit(cg.Reader());
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
    }
  }
}

TEST(CgroupMemoryLimit, V1ReadFailureNamesItsPath) {
  FakeCgroup cg;
  cg.errors.emplace(kV1, EIO);
  Result<int64_t> got = CgroupMemoryLimit(cg.Reader());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Text().starts_with(std::string(kV1) + ": open " + std::string(kV1)));
  EXPECT_TRUE(Is(got.error(), std::errc::io_error));
}

TEST(ReadCgroupFile, MissingIsNotExistAndLinksAreRefused) {
  testutil::TempEnv env;
  Result<std::string> missing = ReadCgroupFile((env.root() / "memory.max").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));

  testutil::WriteFile(env.root() / "real", "max\n");
  EXPECT_EQ(ReadCgroupFile((env.root() / "real").string()), "max\n");
  std::filesystem::create_symlink(env.root() / "real", env.root() / "link");
  EXPECT_FALSE(ReadCgroupFile((env.root() / "link").string()).has_value());
}

TEST(ResolveMemoryLimit, Rules) {
  struct Case {
    std::string name;
    std::optional<int64_t> mb;
    bool have_config = true;
    bool container = false;
    std::optional<std::string> cgroup;  // memory.max; nothing: no cgroup file at all
    MemoryLimit want;
    bool warned = false;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, true, false, std::nullopt, {0, false}},
      {"no configuration", std::nullopt, false, false, "1073741824", {0, false}},
      {"zero", 0, true, false, std::nullopt, {0, false}},
      {"negative", -5, true, false, std::nullopt, {0, false}},
      {"512 MiB", 512, true, false, std::nullopt, {536870912, false}},
      {"cgroup ignored outside a container run", 512, true, false, "1073741824", {536870912, false}},
      {"saturates instead of overflowing", int64_t{1} << 50, true, false, std::nullopt,
       {std::numeric_limits<int64_t>::max(), false}},
      {"container limit alone", std::nullopt, true, true, "1073741824", {kGiB, true}},
      {"container limit without configuration", std::nullopt, false, true, "1073741824", {kGiB, true}},
      {"lower configured limit wins", 512, true, true, "1073741824", {536870912, false}},
      {"equal configured limit is the container's", 1024, true, true, "1073741824", {kGiB, true}},
      {"higher configured limit loses", 4096, true, true, "1073741824", {kGiB, true}},
      {"unlimited container keeps the configured limit", 512, true, true, "max", {536870912, false}},
      {"unlimited container and nothing configured", std::nullopt, true, true, "max", {0, false}},
      {"huge container number is unlimited", std::nullopt, true, true, "4611686018427387904", {0, false}},
      {"unreadable cgroup warns and keeps the configured limit", 256, true, true, "garbage", {268435456, false},
       true},
      {"missing cgroup warns", std::nullopt, true, true, std::nullopt, {0, false}, true},
  };
  for (const Case& c : cases) {
    FakeCgroup cg;
    if (c.cgroup) cg.files.emplace(kV2, *c.cgroup);
    cloud::DaemonConfig cfg = WithLimit(c.mb);
    std::vector<std::string> warnings;
    MemoryLimit got = ResolveMemoryLimit(c.have_config ? &cfg : nullptr, c.container, cg.Reader(),
                                         [&](const std::string& m) { warnings.push_back(m); });
    EXPECT_EQ(got, c.want) << c.name << ": " << got.bytes;
    EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u) << c.name;
  }
}

TEST(ResolveMemoryLimit, WarningText) {
  FakeCgroup cg;
  cg.files.emplace(kV2, "0");
  std::vector<std::string> warnings;
  (void)ResolveMemoryLimit(nullptr, true, cg.Reader(), [&](const std::string& m) { warnings.push_back(m); });
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "memory: run mode could not read the container's cgroup memory limit (/sys/fs/cgroup/memory.max: "
            "malformed content \"0\"); reporting the config.yaml limit only (none unless memory_limit_mb is set), "
            "so the heap warning is not tied to the container's kill line");
}

class MemoryLimitLogTest : public testing::Test {
 protected:
  void SetUp() override {
    log::ResetForTesting();
    log::SetLevel("info");
    capture_ = std::make_shared<log::CaptureWriter>();
    log::SetWriter(capture_);
    runtimehealth::ResetForTesting();
  }
  void TearDown() override {
    log::SetWriter(nullptr);
    log::ResetForTesting();
    runtimehealth::ResetForTesting();
  }
  std::shared_ptr<log::CaptureWriter> capture_;
};

constexpr std::string_view kNote =
    "past it the memory manager may spend up to half of all cores reclaiming memory, and /health "
    "runtime.gc_limiter_last_enabled_cycle moves when it does\n";

TEST_F(MemoryLimitLogTest, Apply) {
  struct Case {
    std::string name;
    std::optional<int64_t> mb;
    bool container;
    std::optional<std::string> cgroup;
    int64_t want;
    std::optional<int64_t> soft;      // the soft limit set, nothing: none
    bool reported;                    // the limit went to the health record
    std::vector<std::string> lines;   // log lines, in order
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false, std::nullopt, 0, std::nullopt, false, {}},
      {"zero", 0, false, std::nullopt, 0, std::nullopt, false, {}},
      {"negative", -1, false, std::nullopt, 0, std::nullopt, false, {}},
      {"configured", 512, false, std::nullopt, 536870912, 536870912, false,
       {"tovra:info memory: soft runtime limit set to 512 MiB (memory_limit_mb); " + std::string(kNote)}},
      // 1 GiB / 10 loses its remainder of 4 before the times 9.
      {"container cgroup", std::nullopt, true, "1073741824", kGiB, 966367638, true,
       {"tovra:info memory: container limit 1024 MiB (the container's cgroup memory limit); soft runtime limit 921 "
        "MiB (90% of it); " +
        std::string(kNote)}},
      {"container configured lower", 512, true, "1073741824", 536870912, 483183819, true,
       {"tovra:info memory: container limit 512 MiB (memory_limit_mb, lower than the container's cgroup); soft "
        "runtime limit 460 MiB (90% of it); " +
        std::string(kNote)}},
      {"container unlimited, nothing configured", std::nullopt, true, "max", 0, std::nullopt, false, {}},
      {"container unreadable", std::nullopt, true, "junk", 0, std::nullopt, false,
       {"tovra:warn memory: run mode could not read the container's cgroup memory limit (/sys/fs/cgroup/memory.max: "
        "malformed content \"junk\"); reporting the config.yaml limit only (none unless memory_limit_mb is set), so "
        "the heap warning is not tied to the container's kill line\n"}},
  };
  for (const Case& c : cases) {
    SetUp();
    FakeCgroup cg;
    if (c.cgroup) cg.files.emplace(kV2, *c.cgroup);
    cloud::DaemonConfig cfg = WithLimit(c.mb);
    int64_t got = ApplyMemoryLimitWith(&cfg, c.container, cg.Reader(),
                                       [](const std::string& m) { log::Warn("{}", m); });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(runtimehealth::SoftMemoryLimit(), c.soft) << c.name;
    // Before the snapshot, which logs its own note on missing figures.
    EXPECT_EQ(capture_->Writes(), c.lines) << c.name;
    std::string snap = runtimehealth::SnapshotFrom(runtimehealth::MemoryFigures{});
    if (c.reported) {
      EXPECT_NE(snap.find("\"memory_limit_bytes\":" + std::to_string(c.want)), std::string::npos) << c.name << snap;
      EXPECT_NE(snap.find("\"runtime_memory_limit_bytes\":" + std::to_string(*c.soft)), std::string::npos)
          << c.name << snap;
    } else {
      EXPECT_EQ(snap.find("runtime_memory_limit_bytes"), std::string::npos) << c.name << snap;
    }
  }
}

TEST_F(MemoryLimitLogTest, NoConfigurationSetsNothing) {
  EXPECT_EQ(ApplyMemoryLimit(nullptr, false), 0);
  EXPECT_FALSE(runtimehealth::SoftMemoryLimit().has_value());
  EXPECT_TRUE(capture_->Writes().empty());
}

TEST_F(MemoryLimitLogTest, WatchOffStartsNoThread) {
  clock::Fake clock{std::chrono::system_clock::time_point{}};
  std::stop_source stop;
  std::jthread t = StartMemoryWatch(stop.get_token(), 0, clock);
  EXPECT_FALSE(t.joinable());
  EXPECT_EQ(runtimehealth::CurrentWatchFigures().warn_threshold, 0u);
  EXPECT_EQ(capture_->Writes(),
            std::vector<std::string>{"tovra:info memory: heap warning disabled (memory_warn_mb <= 0); /health "
                                     "runtime.* still carries the heap\n"});
}

TEST_F(MemoryLimitLogTest, WatchRunsUntilTheRunStops) {
  clock::Fake clock{std::chrono::system_clock::time_point{}};
  std::stop_source stop;
  std::jthread t = StartMemoryWatch(stop.get_token(), uint64_t{400} * 1048576 + 5, clock);
  ASSERT_TRUE(t.joinable());
  EXPECT_EQ(runtimehealth::CurrentWatchFigures().warn_threshold, uint64_t{400} * 1048576 + 5);
  EXPECT_EQ(capture_->Writes(),
            std::vector<std::string>{"tovra:info memory: warning in this log when heap in use exceeds 400 MiB "
                                     "(memory_warn_mb), sampled every 1m0s; count on /health "
                                     "runtime.heap_over_warn_samples\n"});
  stop.request_stop();
  t.join();
}

TEST_F(MemoryLimitLogTest, WatchThreadEndsWhenDestroyed) {
  clock::Fake clock{std::chrono::system_clock::time_point{}};
  std::stop_source never;
  { std::jthread t = StartMemoryWatch(never.get_token(), 1, clock); }
  SUCCEED();
}

}  // namespace
}  // namespace tovra::daemon
