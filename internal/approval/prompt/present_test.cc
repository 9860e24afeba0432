#include "internal/approval/prompt/present.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/approval/prompt/group_salt.h"
#include "internal/testutil/temp_env.h"

namespace tovra::approval::prompt {
namespace {

TEST(PresentTarget, Table) {
  struct Case {
    std::string tool, input, target;
    bool only;
  };
  const std::vector<Case> cases = {
      {"Read", R"({"file_path":"/a","offset":10,"limit":5})", "/a", true},
      {"Read", R"({"file_path":"/a","extra":"x"})", "/a", false},
      {"Grep", R"({"pattern":"TODO","path":"src"})", "TODO", false},
      {"Grep", R"({"path":"src"})", "src", true},
      {"WebFetch", R"({"url":"https://x.dev","prompt":""})", "https://x.dev", true},
      {"WebFetch", R"({"url":"https://x.dev","prompt":"summarise"})", "https://x.dev", false},
      {"Edit", R"({"file_path":7,"path":"/p"})", "/p", false},  // a number is not empty
      {"Edit", R"({"path":"/p","old":null,"new":[],"o":{},"f":false,"s":""})", "/p", true},
      {"Edit", R"([1])", "", false},
      {"Edit", R"({"content":"x"})", "", false},
  };
  for (const auto& c : cases) {
    const auto t = PresentTarget(c.tool, c.input);
    EXPECT_EQ(t.text, c.target) << c.tool << " " << c.input;
    EXPECT_EQ(t.only, c.only) << c.tool << " " << c.input;
  }
}

TEST(PresentRequestHost, Table) {
  EXPECT_EQ(PresentRequestHost(R"({"url":"https://api.example.com:8443/x"})"), "api.example.com");
  EXPECT_EQ(PresentRequestHost(R"({"url":"http://[2001:db8::1]:80/"})"), "2001:db8::1");
  EXPECT_EQ(PresentRequestHost(R"({"url":"example.com/path"})"), "");
  EXPECT_EQ(PresentRequestHost(R"({"url":""})"), "");
  EXPECT_EQ(PresentRequestHost("nope"), "");
  EXPECT_EQ(HomeOfUID(0), "");  // user ids here are not numbers
}

TEST(LoadApprovalGroupSalt, CreatedOnceThenReused) {
  testutil::TempEnv dir;
  const std::string path = dir.Path(std::string(kGroupSaltFile)).string();
  const std::string first = LoadApprovalGroupSalt(dir.root().string());
  ASSERT_EQ(first.size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LoadApprovalGroupSalt(dir.root().string()), first);
  for (std::size_t n : {31u, 33u}) {
    testutil::WriteFile(path, std::string(n, 'x'));
    const std::string fresh = LoadApprovalGroupSalt(dir.root().string());
    EXPECT_EQ(fresh.size(), 32u);
    EXPECT_EQ(testutil::ReadFile(path), fresh) << n;
  }
  const std::string mem = LoadApprovalGroupSalt("");
  EXPECT_EQ(mem.size(), 32u);
  EXPECT_NE(LoadApprovalGroupSalt(dir.Path("missing/sub").string()).size(), 0u);  // unwritable: in memory
}

}  // namespace
}  // namespace tovra::approval::prompt
