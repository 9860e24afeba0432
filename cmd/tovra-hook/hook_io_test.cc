#include "cmd/tovra-hook/hook_io.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::hook {
namespace {

// Standard input replaced by a pipe whose writer sends `bytes` and closes,
// for the life of the object; the test's own descriptor 0 comes back after.
class PipedStdin {
 public:
  explicit PipedStdin(std::string bytes) {
    saved_ = ::dup(0);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    ::dup2(p[0], 0);
    ::close(p[0]);
    writer_ = std::thread([fd = p[1], bytes = std::move(bytes)] {
      std::size_t off = 0;
      while (off < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  ~PipedStdin() {
    // A reader that stopped at its limit leaves the writer blocked on a full
    // pipe: closing the read end ends its write.
    ::close(0);
    writer_.join();
    ::dup2(saved_, 0);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
  std::thread writer_;
};

TEST(ProcessIoReadStdin, ReadsToTheEndOrTheLimitAcrossChunks) {
  // As the program does: a writer cut off by a reader at its limit gets an
  // error, not the signal.
  ::signal(SIGPIPE, SIG_IGN);
  struct Case {
    std::size_t size;
    std::size_t limit;
  };
  // Around the 64 KiB read size and the limit, and well past both.
  const std::vector<Case> cases = {
      {0, 100}, {10, 100}, {65536, 200000}, {65537, 200000}, {200000, 150001}, {300000, 1 << 20},
  };
  for (const Case& c : cases) {
    std::string bytes(c.size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    StdinRead r;
    {
      PipedStdin in(bytes);
      ProcessIo io;
      r = io.ReadStdin(c.limit, std::chrono::steady_clock::time_point::max());
    }
    EXPECT_FALSE(r.err) << c.size;
    EXPECT_FALSE(r.expired) << c.size;
    const std::size_t want = std::min(c.size, c.limit);
    ASSERT_EQ(r.bytes.size(), want) << c.size;
    EXPECT_EQ(r.bytes, bytes.substr(0, want)) << c.size;
  }
}

}  // namespace
}  // namespace tovra::hook
