#include "internal/safewrite/safewrite.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/safeopen/safeopen.h"
#include "internal/safewrite/internal.h"
#include "internal/testutil/temp_env.h"

namespace tovra::safewrite {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string LinkMessage(const std::string& element) {
  return element +
         " is a link or junction and this writer never creates one \u2014 refusing to follow it: a planted link "
         "here retargets the write";
}

class SafewriteTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) { return env_.Path(rel).string(); }
  testutil::TempEnv env_;
};

TEST_F(SafewriteTest, AtomicWriteCreatesAndReplaces) {
  for (auto* write : {&WriteFileAtomic, &WriteFileAtomicSync}) {
    const std::string path = P("data/state/state.json");
    fs::remove_all(P("data"));
    ASSERT_TRUE((*write)(path, "one", 0600).has_value());
    EXPECT_EQ(testutil::ReadFile(path), "one");
    EXPECT_EQ(*FileModeNoFollow(path), 0600u);
    ASSERT_TRUE((*write)(path, "two", 0644).has_value());
    EXPECT_EQ(testutil::ReadFile(path), "two");
    EXPECT_THAT(Listing(P("data/state")), ::testing::ElementsAre("state.json"));
    struct stat st;
    ASSERT_EQ(stat(P("data").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
}

TEST_F(SafewriteTest, AtomicWriteNeverTruncatesInPlace) {
  const std::string path = P("keep.json");
  testutil::WriteFile(path, "old");
  // A second name of the old file keeps the old bytes: the new ones went to a new inode.
  ASSERT_EQ(link(path.c_str(), P("second").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomicSync(path, "new", 0600).has_value());
  EXPECT_EQ(testutil::ReadFile(path), "new");
  EXPECT_EQ(testutil::ReadFile(P("second")), "old");
}

TEST_F(SafewriteTest, ALinkOnTheWayIsRefusedBeforeAnythingIsCreated) {
  fs::create_directories(P("real"));
  fs::create_directories(P("x"));
  fs::create_symlink(P("real"), P("x/y"));
  testutil::WriteFile(P("real/victim.json"), "victim");
  fs::create_symlink(P("real/victim.json"), P("leaf.json"));
  fs::create_symlink(P("real/none.json"), P("dangling.json"));
  fs::create_directories(P("g"));
  fs::create_symlink(P("real"), P("g/link"));

  struct Case {
    std::string path;
    std::string element;
  };
  const std::vector<Case> cases = {
      {P("x/y/f.json"), P("x/y")},
      {P("x/y/sub/deeper/f.json"), P("x/y")},
      {P("g/link/sub/f.json"), P("g/link")},
      {P("leaf.json"), P("leaf.json")},
      {P("dangling.json"), P("dangling.json")},
  };
  using Writer = Status (*)(std::string_view, std::string_view, mode_t);
  const std::vector<std::pair<std::string, Writer>> writers = {
      {"WriteFileAtomic", &WriteFileAtomic},
      {"WriteFileAtomicSync", &WriteFileAtomicSync},
      {"WriteFileNoFollow", &WriteFileNoFollow},
      {"CreateFileNoFollow", &CreateFileNoFollow},
  };
  for (const auto& c : cases) {
    for (const auto& [name, write] : writers) {
      SCOPED_TRACE(name + " " + c.path);
      auto got = write(c.path, "planted", 0600);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), LinkMessage(c.element));
      EXPECT_THAT(Listing(P("real")), ::testing::ElementsAre("victim.json"));
      EXPECT_EQ(testutil::ReadFile(P("real/victim.json")), "victim");
    }
    auto pre = PrecheckOverwrite(c.path);
    ASSERT_FALSE(pre.has_value());
    EXPECT_EQ(pre.error().Text(), LinkMessage(c.element));
  }
  EXPECT_TRUE(PrecheckOverwrite(P("real/new.json")).has_value());
}

TEST_F(SafewriteTest, RelativePathsAreMadeAbsoluteForTheLinkTest) {
  fs::create_directories(P("real"));
  fs::create_symlink(P("real"), P("lnk"));
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(env_.root().c_str()), 0);
  auto got = WriteFileAtomic("lnk/f.json", "x", 0600);
  auto ok = WriteFileAtomic("plain/f.json", "x", 0600);
  ASSERT_EQ(chdir(old), 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), LinkMessage(P("lnk")));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(testutil::ReadFile(P("plain/f.json")), "x");
}

TEST_F(SafewriteTest, CreateFileNoFollowOnAnExistingFile) {
  const std::string path = P("backup.json");
  ASSERT_TRUE(CreateFileNoFollow(path, "first", 0600).has_value());
  auto again = CreateFileNoFollow(path, "second", 0600);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsExist(again.error()));
  EXPECT_EQ(again.error().Text(), path + ": open " + path + ": File exists");
  EXPECT_EQ(testutil::ReadFile(path), "first");
}

TEST_F(SafewriteTest, WriteFileNoFollowInPlace) {
  const std::string path = P("settings/settings.json");
  ASSERT_TRUE(WriteFileNoFollow(path, "longer content", 0640).has_value());
  ASSERT_TRUE(WriteFileNoFollow(path, "short", 0600).has_value());
  EXPECT_EQ(testutil::ReadFile(path), "short");
  EXPECT_EQ(*FileModeNoFollow(path), 0640u);
}

TEST_F(SafewriteTest, SpecialFilesAtAWritePathFailWithoutBlocking) {
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  for (auto* write : {&WriteFileNoFollow, &CreateFileNoFollow}) {
    auto got = (*write)(P("fifo"), "x", 0600);
    ASSERT_FALSE(got.has_value());
    if (write == &WriteFileNoFollow) {
      EXPECT_TRUE(Is(got.error(), safeopen::kErrNotRegular)) << got.error().Text();
      EXPECT_EQ(got.error().Text(), "safeopen: not a regular file: " + P("fifo") + " is p---------");
    } else {
      EXPECT_TRUE(IsExist(got.error()));
    }
  }
  // A FIFO with a reader opens, and is refused by type before any byte is written.
  int reader = open(P("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto got = WriteFileNoFollow(P("fifo"), "x", 0600);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), safeopen::kErrNotRegular));
  char buf[4];
  EXPECT_LE(read(reader, buf, sizeof buf), 0);
  close(reader);
}

TEST_F(SafewriteTest, FailedRenameLeavesNoTemporaryFile) {
  testutil::WriteFile(P("out/target.json/inner"), "x");
  auto got = WriteFileAtomic(P("out/target.json"), "bytes", 0600);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), ::testing::StartsWith("rename " + P("out/target.json.")));
  EXPECT_THAT(Listing(P("out")), ::testing::ElementsAre("target.json"));
}

TEST_F(SafewriteTest, UniqueTempRetriesTakenNames) {
  const std::string path = P("d/f.json");
  fs::create_directories(P("d"));
  int calls = 0;
  detail::TokenFunc fixed = [&] {
    ++calls;
    return std::string("7.0000000000000001");
  };
  auto first = detail::CreateUniqueTemp(path, 0600, fixed);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->name, P("d/f.json.7.0000000000000001.tmp"));
  calls = 0;
  auto second = detail::CreateUniqueTemp(path, 0600, fixed);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(calls, 64);
  EXPECT_TRUE(IsExist(second.error()));
  EXPECT_EQ(second.error().Text(), "opening a temp file for " + path + ": 64 names in a row were taken: open " +
                                       P("d/f.json.7.0000000000000001.tmp") + ": File exists");

  // A link planted under the next name is passed over, never followed.
  fs::create_symlink(P("elsewhere"), P("d/f.json.7.0000000000000002.tmp"));
  int n = 1;
  detail::TokenFunc counting = [&] { return "7.000000000000000" + std::to_string(++n); };
  auto third = detail::CreateUniqueTemp(path, 0600, counting);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->name, P("d/f.json.7.0000000000000003.tmp"));
  EXPECT_FALSE(fs::exists(P("elsewhere")));
}

TEST_F(SafewriteTest, NewTempToken) {
  const std::string token = detail::NewTempToken();
  EXPECT_THAT(token, MatchesRegex("^" + std::to_string(getpid()) + "\\.[0-9a-f]{16}$"));
  EXPECT_NE(token, detail::NewTempToken());
}

TEST_F(SafewriteTest, ExistsNoFollow) {
  testutil::WriteFile(P("a/f"), "x");
  fs::create_symlink(P("a"), P("al"));
  fs::create_symlink(P("nowhere"), P("dangling"));
  EXPECT_TRUE(*ExistsNoFollow(P("a/f")));
  EXPECT_FALSE(*ExistsNoFollow(P("a/missing")));
  EXPECT_FALSE(*ExistsNoFollow(P("missing/deeper")));
  auto through = ExistsNoFollow(P("al/f"));
  ASSERT_FALSE(through.has_value());
  EXPECT_TRUE(Is(through.error(), kErrTraversesLink));
  EXPECT_EQ(through.error().Text(), "stat " + P("al/f") + ": path traverses a symlink: " + LinkMessage(P("al")));
  EXPECT_TRUE(Is(ExistsNoFollow(P("dangling")).error(), kErrTraversesLink));
}

TEST_F(SafewriteTest, RemoveNoFollow) {
  testutil::WriteFile(P("f"), "x");
  testutil::WriteFile(P("full/g"), "x");
  fs::create_directories(P("empty"));
  fs::create_symlink(P("full"), P("fl"));

  auto not_dir = RemoveEmptyDirNoFollow(P("f"));
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_TRUE(Is(not_dir.error(), kErrRemoveNotDir));
  EXPECT_EQ(not_dir.error().Text(), "remove " + P("f") + ": remove target is not a directory");
  auto not_file = RemoveFileNoFollow(P("empty"));
  ASSERT_FALSE(not_file.has_value());
  EXPECT_TRUE(Is(not_file.error(), kErrWriteNotRegular));
  EXPECT_EQ(not_file.error().Text(), "remove " + P("empty") + ": write target is not a regular file");
  auto via_link = RemoveFileNoFollow(P("fl/g"));
  ASSERT_FALSE(via_link.has_value());
  EXPECT_TRUE(Is(via_link.error(), kErrTraversesLink));
  EXPECT_TRUE(fs::exists(P("full/g")));
  auto missing = RemoveFileNoFollow(P("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Text(), "remove " + P("missing") + ": lstat " + P("missing") + ": No such file or directory");
  EXPECT_FALSE(RemoveEmptyDirNoFollow(P("full")).has_value());
  EXPECT_TRUE(fs::exists(P("full/g")));

  EXPECT_TRUE(RemoveFileNoFollow(P("f")).has_value());
  EXPECT_TRUE(RemoveEmptyDirNoFollow(P("empty")).has_value());
  EXPECT_FALSE(fs::exists(P("f")));
  EXPECT_FALSE(fs::exists(P("empty")));
}

TEST_F(SafewriteTest, FileModeNoFollow) {
  testutil::WriteFile(P("f"), "x");
  chmod(P("f").c_str(), 04640);
  fs::create_symlink(P("f"), P("l"));
  fs::create_directories(P("d"));
  EXPECT_EQ(FileModeNoFollow(P("f")), std::optional<uint32_t>(0640));
  EXPECT_EQ(FileModeNoFollow(P("l")), std::nullopt);
  EXPECT_EQ(FileModeNoFollow(P("d")), std::nullopt);
  EXPECT_EQ(FileModeNoFollow(P("missing")), std::nullopt);
}

TEST_F(SafewriteTest, ChownIsNotPartOfThisBuild) {
  testutil::WriteFile(P("f"), "x");
  auto got = ChownTreeNoFollow(P("f"), 1000);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "chown is not supported on windows");
}

}  // namespace
}  // namespace tovra::safewrite
