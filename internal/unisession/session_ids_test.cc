#include "internal/unisession/session_ids.h"

#include <gtest/gtest.h>

namespace tovra::unisession {
namespace {

TEST(CloudSessionUUIDTest, MatchesPythonUUID5OverSlashName) {
  // uuid.uuid5(uuid.NAMESPACE_OID, "/" + name)
  EXPECT_EQ(CloudSessionUUID("abc"), "d0f43631-f72a-547f-b040-a23d979ed158");
  EXPECT_EQ(CloudSessionUUID(""), "c8fb6061-2add-5ec7-9c11-8f8cc01e767f");
  EXPECT_EQ(CloudSessionUUID("4242-1700000000000000"), "50719959-5345-59af-96a0-2039fc7514e6");
  EXPECT_EQ(CloudSessionUUID("Abc"), "b22f8982-2cb3-537b-b756-23dfaee636d2");
  EXPECT_EQ(CloudSessionUUID("abc"), CloudSessionUUID("abc"));
  EXPECT_NE(CloudSessionUUID("abc"), CloudSessionUUID(" abc"));
}

TEST(LocalSessionIDTest, FormatAndParse) {
  EXPECT_EQ(LocalSessionID(4242, 1700000000000000), "4242-1700000000000000");
  EXPECT_EQ(LocalSessionID(7, -5), "7--5");
  struct Case {
    const char* text;
    bool ok;
    std::int64_t pid;
    std::int64_t us;
  };
  const Case cases[] = {
      {"4242-1700000000000000", true, 4242, 1700000000000000},
      {"7--5", true, 7, -5},
      {"1-0", true, 1, 0},
      {"", false},
      {"4242", false},
      {"-4242-1", false},
      {"+4242-1", false},
      {"04242-1", false},
      {"0-1", false},
      {"4242-01", false},
      {"4242--0", false},
      {"4242-1x", false},
      {"4242- 1", false},
      {"99999999999999999999-1", false},
  };
  for (const Case& c : cases) {
    auto got = ParseLocalSessionID(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got && c.ok) {
      EXPECT_EQ(got->root_pid, c.pid);
      EXPECT_EQ(got->start_us, c.us);
    }
  }
}

}  // namespace
}  // namespace tovra::unisession
