#include "internal/safeopen/safeopen.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "internal/testutil/temp_env.h"

namespace tovra::safeopen {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;

class SafeopenTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) { return env_.Path(rel).string(); }
  testutil::TempEnv env_;
};

TEST_F(SafeopenTest, ReadsRegularFiles) {
  testutil::WriteFile(P("a.json"), "{\"k\":1}");
  auto got = ReadFile(P("a.json"), 100);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "{\"k\":1}");
  got = ReadFileNoFollow(P("a.json"), 100);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "{\"k\":1}");
}

TEST_F(SafeopenTest, FinalLinkFollowedOrRefused) {
  testutil::WriteFile(P("target"), "secret");
  fs::create_symlink(P("target"), P("link"));
  auto refused = ReadFileNoFollow(P("link"), 100);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), kErrLeafLink));
  EXPECT_EQ(refused.error().Text(), "safeopen: leaf is a symlink: " + P("link"));
  EXPECT_FALSE(OpenNoFollow(P("link")).has_value());
  auto followed = ReadFile(P("link"), 100);
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(*followed, "secret");
  // A dangling link is a final link too, even for a creating open.
  fs::create_symlink(P("nowhere"), P("dangling"));
  auto created = OpenFileNoFollow(P("dangling"), O_WRONLY | O_CREAT, 0600);
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(Is(created.error(), kErrLeafLink));
  EXPECT_FALSE(fs::exists(P("nowhere")));
  auto excl = OpenFileNoFollow(P("link"), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(excl.has_value());
  EXPECT_TRUE(Is(excl.error(), kErrLeafLink));
}

TEST_F(SafeopenTest, ParentLinkIsNotExamined) {
  testutil::WriteFile(P("real/f"), "x");
  fs::create_symlink(P("real"), P("alias"));
  auto got = ReadFileNoFollow(P("alias/f"), 10);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "x");
}

TEST_F(SafeopenTest, UncleanPathsAreRefused) {
  testutil::WriteFile(P("d/f"), "x");
  const std::vector<std::string> unclean = {"", P("d/../d/f"), P("d//f"), P("d/"), P("d/./f"), "./rel"};
  for (const auto& path : unclean) {
    auto got = ReadFile(path, 10);
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_TRUE(Is(got.error(), kErrNotClean)) << path;
    EXPECT_EQ(got.error().Text(), "safeopen: path is not clean: \"" + path + "\"");
  }
  auto quoted = Open("a\n/../b");
  ASSERT_FALSE(quoted.has_value());
  EXPECT_EQ(quoted.error().Text(), "safeopen: path is not clean: \"a\\n/../b\"");
}

TEST_F(SafeopenTest, CapEdges) {
  testutil::WriteFile(P("ten"), "0123456789");
  struct Case {
    int64_t cap;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {10, true, ""},
      {11, true, ""},
      {9, false, "safeopen: file exceeds size cap: " + P("ten") + " is 10 bytes, cap 9"},
      {0, false, "safeopen: read cap 0 must be positive"},
      {-5, false, "safeopen: read cap -5 must be positive"},
  };
  for (const auto& c : cases) {
    auto got = ReadFileNoFollow(P("ten"), c.cap);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.cap;
      EXPECT_EQ(*got, "0123456789");
    } else {
      ASSERT_FALSE(got.has_value()) << c.cap;
      EXPECT_EQ(got.error().Text(), c.text);
      if (c.cap > 0) {
        EXPECT_TRUE(Is(got.error(), kErrCapExceeded));
      }
    }
  }
  // The cap is checked before anything is opened.
  auto missing = ReadFile(P("missing"), 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(IsNotExist(missing.error()));
  auto empty = ReadFile((testutil::WriteFile(P("empty"), ""), P("empty")), 1);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

TEST_F(SafeopenTest, ReadPastCapWhenSizeIsUnknown) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "0123456789abcdef", 16), 16);
  close(fds[1]);
  File reader(fds[0], "pipe");
  auto got = ReadAll(reader, "the-pipe", 10);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), kErrCapExceeded));
  EXPECT_EQ(got.error().Text(), "safeopen: file exceeds size cap: the-pipe read past cap 10");
}

TEST_F(SafeopenTest, SpecialFilesAreRefusedWithoutBlocking) {
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  fs::create_directory(P("dir"));
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = P("s.sock");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    std::string path;
    std::string type;
  };
  std::vector<Case> cases = {{P("fifo"), "p---------"}, {P("dir"), "d---------"}, {sock_path, "S---------"}};
  if (mknod(P("null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) cases.push_back({P("null"), "Dc---------"});
  for (const auto& c : cases) {
    const std::string want = "safeopen: not a regular file: " + c.path + " is " + c.type;
    auto read = ReadFile(c.path, 100);
    ASSERT_FALSE(read.has_value()) << c.path;
    EXPECT_TRUE(Is(read.error(), kErrNotRegular)) << read.error().Text();
    EXPECT_EQ(read.error().Text(), want);
    auto nofollow = ReadFileNoFollow(c.path, 100);
    ASSERT_FALSE(nofollow.has_value());
    EXPECT_EQ(nofollow.error().Text(), want);
    auto write = OpenFileNoFollow(c.path, O_WRONLY | O_APPEND, 0);
    ASSERT_FALSE(write.has_value()) << c.path;
    EXPECT_TRUE(Is(write.error(), kErrNotRegular)) << write.error().Text();
    EXPECT_EQ(write.error().Text(), want);
  }
  close(sock);
}

TEST_F(SafeopenTest, MissingFileIsThePlatformsError) {
  for (auto* read : {&ReadFile, &ReadFileNoFollow}) {
    auto got = (*read)(P("missing"), 10);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(IsNotExist(got.error()));
    EXPECT_FALSE(Is(got.error(), kErrNotRegular));
    EXPECT_EQ(got.error().Text(), "open " + P("missing") + ": No such file or directory");
  }
}

TEST_F(SafeopenTest, OpenFileNoFollowFlags) {
  auto created = OpenFileNoFollow(P("new"), O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  ASSERT_EQ(write(created->fd(), "hi", 2), 2);
  EXPECT_EQ(fcntl(created->fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(created->Close().has_value());
  auto again = OpenFileNoFollow(P("new"), O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsExist(again.error()));
  auto append = OpenFileNoFollow(P("new"), O_WRONLY | O_APPEND, 0);
  ASSERT_TRUE(append.has_value());
  ASSERT_EQ(write(append->fd(), "!", 1), 1);
  append->Close();
  EXPECT_EQ(testutil::ReadFile(P("new")), "hi!");
}

TEST_F(SafeopenTest, OpenAppendOwnedCreatesAppendsAndRefuses) {
  auto created = OpenAppendOwned(P("log"), 0600);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  ASSERT_EQ(write(created->fd(), "one\n", 4), 4);
  EXPECT_EQ(fcntl(created->fd(), F_GETFL) & O_NONBLOCK, 0);
  created->Close();
  struct stat st {};
  ASSERT_EQ(::stat(P("log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = OpenAppendOwned(P("log"), 0600);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(write(again->fd(), "two\n", 4), 4);
  again->Close();
  EXPECT_EQ(testutil::ReadFile(P("log")), "one\ntwo\n");

  testutil::WriteFile(P("outside"), "keep");
  fs::create_symlink(P("outside"), P("link"));
  fs::create_symlink(P("nowhere"), P("dangling"));
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  // A FIFO with a reader opens without blocking; it is refused by type.
  int reader = ::open(P("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(mkfifo(P("fifo2").c_str(), 0600), 0);
  testutil::WriteFile(P("foreign"), "theirs");
  ASSERT_EQ(::chown(P("foreign").c_str(), 65534, 65534), 0);
  struct Case {
    std::string path;
    const Sentinel* want;
    std::string text;
  };
  const std::vector<Case> cases = {
      {P("link"), &kErrLeafLink, "safeopen: leaf is a symlink: " + P("link")},
      {P("dangling"), &kErrLeafLink, "safeopen: leaf is a symlink: " + P("dangling")},
      {P("fifo"), &kErrNotRegular, "safeopen: not a regular file: " + P("fifo") + " is p---------"},
      {P("fifo2"), &kErrNotRegular, "safeopen: not a regular file: " + P("fifo2") + " is p---------"},
      {P("foreign"), &kErrNotOwned, "safeopen: not owned by this user: " + P("foreign") + " is owned by uid 65534"},
  };
  for (const auto& c : cases) {
    auto got = OpenAppendOwned(c.path, 0600);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_TRUE(Is(got.error(), *c.want)) << got.error().Text();
    EXPECT_EQ(got.error().Text(), c.text);
  }
  ::close(reader);
  EXPECT_EQ(testutil::ReadFile(P("outside")), "keep");
  EXPECT_EQ(testutil::ReadFile(P("foreign")), "theirs");
  EXPECT_FALSE(fs::exists(P("nowhere")));
}

TEST_F(SafeopenTest, CheckRegularOrMissing) {
  testutil::WriteFile(P("file"), "x");
  fs::create_symlink(P("file"), P("link"));
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  EXPECT_TRUE(CheckRegularOrMissing(P("file")).has_value());
  EXPECT_TRUE(CheckRegularOrMissing(P("missing")).has_value());
  auto link = CheckRegularOrMissing(P("link"));
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().Text(), "safeopen: leaf is a symlink: " + P("link"));
  auto fifo = CheckRegularOrMissing(P("fifo"));
  ASSERT_FALSE(fifo.has_value());
  EXPECT_TRUE(Is(fifo.error(), kErrNotRegular));
  EXPECT_EQ(fifo.error().Text(), "safeopen: not a regular file: " + P("fifo") + " is p---------");
}

TEST_F(SafeopenTest, SyncDir) {
  fs::create_directory(P("d"));
  testutil::WriteFile(P("f"), "x");
  fs::create_symlink(P("d"), P("dl"));
  EXPECT_TRUE(SyncDir(P("d")).has_value());
  auto file = SyncDir(P("f"));
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(Is(file.error(), kErrNotDirectory));
  EXPECT_EQ(file.error().Text(), "safeopen: not a directory: " + P("f"));
  auto link = SyncDir(P("dl"));
  ASSERT_FALSE(link.has_value());
  EXPECT_TRUE(Is(link.error(), kErrLeafLink));
  EXPECT_TRUE(IsNotExist(SyncDir(P("none")).error()));
}

TEST(FileTypeStringTest, Letters) {
  EXPECT_EQ(FileTypeString(S_IFDIR | 0755), "d---------");
  EXPECT_EQ(FileTypeString(S_IFLNK), "L---------");
  EXPECT_EQ(FileTypeString(S_IFBLK), "D---------");
  EXPECT_EQ(FileTypeString(S_IFIFO), "p---------");
  EXPECT_EQ(FileTypeString(S_IFREG | 0644), "---------");
}

}  // namespace
}  // namespace tovra::safeopen
