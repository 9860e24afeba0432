#include "internal/rootread/rootread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/testutil/temp_env.h"

namespace tovra::rootread {
namespace {

namespace fs = std::filesystem;

class RootreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = env_.Path("root").string();
    testutil::WriteFile(env_.Path("outside.txt"), "OUT");
    testutil::WriteFile(root_ + "/a.txt", "A");
    testutil::WriteFile(root_ + "/sub/b.txt", "B");
    fs::create_symlink("../a.txt", root_ + "/sub/in_link");
    fs::create_symlink(root_ + "/a.txt", root_ + "/sub/abs_link");
    fs::create_symlink("../outside.txt", root_ + "/out_link");
    fs::create_symlink("sub", root_ + "/dir_link");
    fs::create_symlink("..", root_ + "/escape_dir");
    fs::create_symlink("loop2", root_ + "/loop1");
    fs::create_symlink("loop1", root_ + "/loop2");
    ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  }

  testutil::TempEnv env_;
  std::string root_;
};

enum class Want { kBytes, kEscape, kLoop, kNotExist, kNotDir };

struct Case {
  std::string name;
  Want want;
  std::string bytes;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"a.txt", Want::kBytes, "A"},
      {"sub/b.txt", Want::kBytes, "B"},
      {"./sub//b.txt", Want::kBytes, "B"},
      {"sub/../a.txt", Want::kBytes, "A"},
      {"sub/in_link", Want::kBytes, "A"},
      {"dir_link/b.txt", Want::kBytes, "B"},
      {"dir_link/in_link", Want::kBytes, "A"},
      {"dir_link/../a.txt", Want::kBytes, "A"},
      {"../outside.txt", Want::kEscape, ""},
      {"sub/../../outside.txt", Want::kEscape, ""},
      {"/etc/hostname", Want::kEscape, ""},
      {"out_link", Want::kEscape, ""},
      {"escape_dir/outside.txt", Want::kEscape, ""},
      {"sub/abs_link", Want::kEscape, ""},
      {"loop1", Want::kLoop, ""},
      {"missing", Want::kNotExist, ""},
      {"", Want::kNotExist, ""},
      {"a.txt/x", Want::kNotDir, ""},
  };
  return cases;
}

void Check(const Case& c, const Result<std::string>& got, const std::string& how) {
  SCOPED_TRACE(how + " " + c.name);
  if (c.want == Want::kBytes) {
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.bytes);
    return;
  }
  ASSERT_FALSE(got.has_value());
  switch (c.want) {
    case Want::kEscape:
      EXPECT_TRUE(Is(got.error(), std::errc::cross_device_link)) << got.error().Text();
      EXPECT_EQ(got.error().Text(), "openat " + c.name + ": path escapes from parent");
      break;
    case Want::kLoop:
      EXPECT_TRUE(Is(got.error(), std::errc::too_many_symbolic_link_levels)) << got.error().Text();
      break;
    case Want::kNotExist:
      EXPECT_TRUE(IsNotExist(got.error())) << got.error().Text();
      break;
    case Want::kNotDir:
      EXPECT_TRUE(Is(got.error(), std::errc::not_a_directory)) << got.error().Text();
      break;
    case Want::kBytes:
      break;
  }
}

TEST_F(RootreadTest, UnderStaysInsideTheRoot) {
  for (const auto& c : Cases()) Check(c, Under(root_, c.name, 0), "Under");
}

TEST_F(RootreadTest, WalkFallbackRefusesTheSameEscapes) {
  int rootfd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(rootfd, 0);
  for (const auto& c : Cases()) {
    auto fd = detail::OpenBeneathWalk(rootfd, c.name, O_RDONLY | O_NONBLOCK);
    Result<std::string> got = fd ? Result<std::string>(std::string()) : Result<std::string>(Fail(fd.error()));
    if (fd) {
      safeopen::File f(*fd, c.name);
      got = ReadBounded(f, 0);
    }
    Check(c, got, "walk");
  }
  close(rootfd);
}

TEST_F(RootreadTest, NonRegularTargetsAreRefusedPromptly) {
  struct Item {
    std::string name;
    std::string type;
  };
  for (const Item& item : std::vector<Item>{{"sub", "d---------"}, {"fifo", "p---------"}, {"dir_link", "d---------"}}) {
    auto got = Open(root_, item.name);
    ASSERT_FALSE(got.has_value()) << item.name;
    EXPECT_TRUE(Is(got.error(), kErrNotRegularFile));
    EXPECT_EQ(got.error().Text(), root_ + "/" + item.name + ": not a regular file (" + item.type + ")");
  }
  auto fifo = Path(root_ + "/fifo", 10);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_TRUE(Is(fifo.error(), kErrNotRegularFile));
}

TEST_F(RootreadTest, MissingRootIsThePlatformsError) {
  auto got = Under(env_.Path("no-root").string(), "a.txt", 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsNotExist(got.error()));
}

TEST_F(RootreadTest, PathResolvesLinksFirst) {
  fs::create_symlink(env_.Path("outside.txt"), env_.Path("to_outside"));
  auto got = Path(env_.Path("to_outside").string(), 0);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "OUT");
  got = Path(root_ + "/dir_link/in_link", 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "A");
  EXPECT_TRUE(IsNotExist(Path(root_ + "/missing", 0).error()));
}

TEST_F(RootreadTest, ReadBoundedLimits) {
  const std::string big(kDefaultReadLimit, 'x');
  testutil::WriteFile(root_ + "/exact", big);
  testutil::WriteFile(root_ + "/over", big + "y");
  auto exact = Under(root_, "exact", 0);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), big.size());
  auto negative = Under(root_, "exact", -1);
  ASSERT_TRUE(negative.has_value());
  auto over = Under(root_, "over", 0);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(Is(over.error(), kErrReadLimit));
  EXPECT_EQ(over.error().Text(), root_ + "/over: file larger than the read limit (8388608 bytes)");
  testutil::WriteFile(root_ + "/five", "12345");
  EXPECT_EQ(*Under(root_, "five", 5), "12345");
  auto four = Under(root_, "five", 4);
  ASSERT_FALSE(four.has_value());
  EXPECT_EQ(four.error().Text(), root_ + "/five: file larger than the read limit (4 bytes)");
}

}  // namespace
}  // namespace tovra::rootread
