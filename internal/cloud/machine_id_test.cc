#include "internal/cloud/machine_id.h"

#include <sys/stat.h>
#include <utmp.h>

#include <cstring>

#include <gtest/gtest.h>

#include "internal/platform/machine_identity.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cloud {
namespace {

TEST(ResolveMachineID, ClientIDCases) {
  testutil::TempEnv env;
  const std::string path = ClientIDPath();
  EXPECT_EQ(path, env.Path("ProgramData/Tovra/client.id").string());
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::string serial;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"upper case with blanks is kept", " 0B7C6D8E-1F2A-4B3C-9D4E-5F6A7B8C9D0E\n", "", true},
      {"hyphen out of place", "0b7c6d8e1-f2a-4b3c-9d4e-5f6a7b8c9d0e", "serial-1", false},
      {"32 digits without hyphens", "0b7c6d8e1f2a4b3c9d4e5f6a7b8c9d0e", "serial-1", false},
      {"missing", std::nullopt, "serial-1", false},
      {"empty", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    if (c.file) testutil::WriteFile(path, *c.file);
    const std::string id = ResolveMachineID(path, [&] { return c.serial; });
    if (c.kept) {
      EXPECT_EQ(id, "0B7C6D8E-1F2A-4B3C-9D4E-5F6A7B8C9D0E");
      EXPECT_EQ(testutil::ReadFile(path), *c.file);  // not rewritten
      continue;
    }
    EXPECT_TRUE(ValidClientID(id));
    EXPECT_EQ(testutil::ReadFile(path), id);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (!c.serial.empty()) {
      EXPECT_EQ(id, NameBasedMachineID(c.serial));
      EXPECT_EQ(id[14], '5');
    } else {
      EXPECT_EQ(id[14], '4');
      EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    }
  }
  // Same serial, no file: the same identifier; no serial: a different one.
  std::filesystem::remove(path);
  const std::string a = ResolveMachineID(path, [] { return "guid-x"; });
  std::filesystem::remove(path);
  EXPECT_EQ(ResolveMachineID(path, [] { return " guid-x "; }), a);
  std::filesystem::remove(path);
  const std::string r1 = ResolveMachineID(path, [] { return ""; });
  std::filesystem::remove(path);
  EXPECT_NE(ResolveMachineID(path, [] { return ""; }), r1);
}

TEST(MachineIdentity, StandIns) {
  testutil::TempEnv env;
  testutil::WriteFile(env.Path("machine-id"), " 4c4c4544004b\n");
  EXPECT_EQ(platform::MachineGUIDFrom(env.Path("machine-id").string()), "4c4c4544004b");
  EXPECT_EQ(platform::MachineGUIDFrom(env.Path("absent").string()), "");
  EXPECT_EQ(platform::ConsoleUserFrom(env.Path("absent").string()), "");
  const std::string mac = platform::PrimaryMAC();
  if (!mac.empty()) EXPECT_EQ(mac.size(), 17u);
}

}  // namespace
}  // namespace tovra::cloud

namespace tovra::cloud {
namespace {

std::string UtmpRecord(short type, const std::string& line, const std::string& user) {
  utmp u{};
  u.ut_type = type;
  std::strncpy(u.ut_line, line.c_str(), sizeof u.ut_line);
  std::strncpy(u.ut_user, user.c_str(), sizeof u.ut_user);
  return std::string(reinterpret_cast<const char*>(&u), sizeof u);
}

TEST(MachineIdentity, ConsoleUserIsALoginOnAConsoleLine) {
  testutil::TempEnv env;
  const auto path = env.Path("utmp");
  testutil::WriteFile(path, UtmpRecord(BOOT_TIME, "~", "reboot") + UtmpRecord(USER_PROCESS, "pts/0", "remote") +
                                UtmpRecord(DEAD_PROCESS, "tty1", "gone") + UtmpRecord(USER_PROCESS, "tty2", "alice"));
  EXPECT_EQ(platform::ConsoleUserFrom(path.string()), "alice");
  testutil::WriteFile(path, UtmpRecord(USER_PROCESS, "pts/3", "remote"));
  EXPECT_EQ(platform::ConsoleUserFrom(path.string()), "");
}

}  // namespace
}  // namespace tovra::cloud
