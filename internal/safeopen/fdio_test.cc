#include "internal/safeopen/fdio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/testutil/temp_env.h"

namespace tovra::safeopen {
namespace {

TEST(WriteAll, PipeTakesEveryByteAcrossPartialWrites) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Larger than a pipe's buffer: the writer blocks and continues while the
  // reader drains.
  const std::string bytes(1 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  auto st = WriteAll(p[1], bytes, "write pipe");
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(got.size(), bytes.size());
}

TEST(WriteAll, FailureNamesWhat) {
  testutil::TempEnv env;
  const std::string path = env.Path("ro").string();
  testutil::WriteFile(path, "");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto st = WriteAll(fd, "abc", "write /some/name");
  ::close(fd);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "write /some/name: Bad file descriptor");
  EXPECT_TRUE(WriteAll(-1, "", "write nothing").has_value());  // nothing to write, no call
}

TEST(ReadUpTo, StopsAtTheEndOrTheLimit) {
  testutil::TempEnv env;
  struct Case {
    size_t size;
    uint64_t limit;
    size_t first;
    size_t want;
  };
  const std::vector<Case> cases = {
      {0, 10, 4, 0},          {5, 10, 4, 5},         {10, 10, 1, 10},
      {11, 10, 4, 10},        {100000, 100001, 512, 100000}, {100000, 70000, 65536, 70000},
      {3, 10, 64 * 1024, 3},
  };
  for (const Case& c : cases) {
    const std::string path = env.Path("f" + std::to_string(c.size)).string();
    std::string bytes(c.size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    testutil::WriteFile(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto got = ReadUpTo(fd, c.limit, c.first, "read f");
    ::close(fd);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, bytes.substr(0, c.want)) << c.size << " " << c.limit;
  }
}

TEST(ReadUpTo, FailureNamesWhat) {
  testutil::TempEnv env;
  const std::string dir = env.Path("").string();
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto got = ReadUpTo(fd, 10, 4, "read the folder");
  ::close(fd);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "read the folder: Is a directory");
}

}  // namespace
}  // namespace tovra::safeopen
