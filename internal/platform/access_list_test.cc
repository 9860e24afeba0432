#include "internal/platform/access_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/testutil/temp_env.h"

namespace tovra::platform {
namespace {

namespace fs = std::filesystem;

mode_t ModeOf(const fs::path& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

TEST(ParseSddlTest, TheProtectedLists) {
  auto file = ParseSddl("D:P(A;;FA;;;SY)(A;;FA;;;BA)");
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  ASSERT_TRUE(file->dacl.has_value());
  EXPECT_FALSE(file->owner.has_value());
  EXPECT_FALSE(file->sacl.has_value());
  EXPECT_TRUE(file->dacl->is_protected);
  ASSERT_EQ(file->dacl->aces.size(), 2u);
  EXPECT_EQ(file->dacl->aces[0].type, AceType::kAllow);
  EXPECT_EQ(file->dacl->aces[0].flags, 0u);
  EXPECT_EQ(file->dacl->aces[0].rights, kFileAllAccess);
  EXPECT_EQ(file->dacl->aces[0].trustee, "S-1-5-18");
  EXPECT_EQ(file->dacl->aces[1].trustee, "S-1-5-32-544");

  auto dir = ParseSddl("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  ASSERT_TRUE(dir.has_value()) << dir.error().Text();
  ASSERT_EQ(dir->dacl->aces.size(), 2u);
  EXPECT_EQ(dir->dacl->aces[1].flags, kAceObjectInherit | kAceContainerInherit);
}

TEST(ParseSddlTest, OtherWellFormedTexts) {
  auto full = ParseSddl("O:SYG:BAD:PAI(A;CIIO;0x1f01ff;;;S-1-5-21-1-2-3-1001)(D;;GR;;;WD)S:(AU;SAFA;FA;;;WD)");
  ASSERT_TRUE(full.has_value()) << full.error().Text();
  EXPECT_EQ(*full->owner, "S-1-5-18");
  EXPECT_EQ(*full->group, "S-1-5-32-544");
  EXPECT_TRUE(full->dacl->is_protected);
  EXPECT_TRUE(full->dacl->auto_inherited);
  EXPECT_EQ(full->dacl->aces[0].rights, 0x1f01ffu);
  EXPECT_EQ(full->dacl->aces[0].flags, kAceContainerInherit | kAceInheritOnly);
  EXPECT_EQ(full->dacl->aces[0].trustee, "S-1-5-21-1-2-3-1001");
  EXPECT_EQ(full->dacl->aces[1].type, AceType::kDeny);
  ASSERT_TRUE(full->sacl.has_value());
  EXPECT_EQ(full->sacl->aces[0].type, AceType::kAudit);

  auto empty = ParseSddl("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->dacl.has_value());
  auto owner_only = ParseSddl("O:BA");
  ASSERT_TRUE(owner_only.has_value());
  EXPECT_FALSE(owner_only->dacl.has_value());
  auto null_acl = ParseSddl("D:NO_ACCESS_CONTROL");
  ASSERT_TRUE(null_acl.has_value());
  EXPECT_TRUE(null_acl->dacl->null_acl);
  auto no_entries = ParseSddl("D:P");
  ASSERT_TRUE(no_entries.has_value());
  EXPECT_TRUE(no_entries->dacl->aces.empty());
}

TEST(ParseSddlTest, MalformedTextIsRefused) {
  const std::vector<std::string> bad = {
      "not sddl",
      "D:P(A;;FA;;;SY",            // unterminated
      "D:P(A;;FA;;SY)",            // five fields
      "D:P(A;;FA;;;SY;x)",         // seven fields
      "D:P(X;;FA;;;SY)",           // unknown type
      "D:P(A;QQ;FA;;;SY)",         // unknown flag
      "D:P(A;;ZZ;;;SY)",           // unknown right
      "D:P(A;;;;;SY)",             // no rights
      "D:P(A;;0xZZ;;;SY)",         // bad hex
      "D:P(A;;FA;;;XX)",           // unknown alias
      "D:P(A;;FA;;;S-1-)",         // truncated SID
      "D:P(A;;FA;;;S-1-5--18)",    // empty part
      "D:P(AU;SA;FA;;;WD)",        // audit entry in the access list
      "S:(A;;FA;;;SY)",            // access entry in the audit list
      "D:Q(A;;FA;;;SY)",           // unknown list flag
      "D:P(A;;FA;;;SY)junk",       // trailing text
      "D:P(A;;FA;;;SY)D:P",        // repeated section
      "O:",                        // empty owner
      "X:SY",                      // unknown section
      "D:P(A;;FA;abc;;SY)",        // object type on a plain entry
      "D:NO_ACCESS_CONTROL(A;;FA;;;SY)",
  };
  for (const auto& text : bad) {
    auto got = ParseSddl(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(Is(got.error(), kErrInvalidSddl)) << text;
    EXPECT_TRUE(got.error().Text().starts_with("invalid SDDL text: ")) << got.error().Text();
  }
}

TEST(ModesForTest, OwnerOnlyStandIn) {
  auto file = ModesFor(*ParseSddl("D:P(A;;FA;;;SY)(A;;FA;;;BA)")->dacl);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->file, 0600u);
  EXPECT_EQ(file->dir, 0700u);
  EXPECT_FALSE(file->child_file.has_value());
  EXPECT_FALSE(file->child_dir.has_value());

  auto dir = ModesFor(*ParseSddl("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)")->dacl);
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir->child_file, 0600u);
  EXPECT_EQ(*dir->child_dir, 0700u);
  EXPECT_TRUE(dir->propagate);

  auto read_only = ModesFor(*ParseSddl("D:P(A;;FR;;;OW)")->dacl);
  ASSERT_TRUE(read_only.has_value());
  EXPECT_EQ(read_only->file, 0400u);
  EXPECT_EQ(read_only->dir, 0500u);
  auto nobody = ModesFor(*ParseSddl("D:P")->dacl);
  ASSERT_TRUE(nobody.has_value());
  EXPECT_EQ(nobody->file, 0u);

  for (const char* text : {"D:P(A;;FA;;;WD)", "D:P(D;;FA;;;SY)", "D:NO_ACCESS_CONTROL", "D:(A;;FA;;;BU)"}) {
    auto got = ModesFor(*ParseSddl(text)->dacl);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(Is(got.error(), kErrAccessListUnsupported));
  }
}

TEST(ApplyProtectedDaclTest, FileAndFolderWithChildren) {
  testutil::TempEnv env;
  const fs::path f = env.Path("key.bin");
  testutil::WriteFile(f, "k");
  fs::permissions(f, fs::perms(0666));
  ASSERT_TRUE(ApplyProtectedDacl(f.string(), *ParseSddl("D:P(A;;FA;;;SY)(A;;FA;;;BA)")->dacl).has_value());
  EXPECT_EQ(ModeOf(f), 0600u);

  const fs::path d = env.Path("secured");
  testutil::WriteFile(d / "a.json", "a");
  testutil::WriteFile(d / "sub/b.json", "b");
  testutil::WriteFile(d / "sub/deeper/c.json", "c");
  const fs::path outside = env.Path("outside.txt");
  testutil::WriteFile(outside, "o");
  for (const fs::path& p : {d, d / "a.json", d / "sub", d / "sub/b.json", d / "sub/deeper", d / "sub/deeper/c.json",
                            outside}) {
    fs::permissions(p, fs::perms(fs::is_directory(p) ? 0777 : 0644));
  }
  fs::create_symlink(outside, d / "sub/link");
  fs::create_symlink(env.root(), d / "dirlink");

  const mode_t root_mode = ModeOf(env.root());
  auto dacl = *ParseSddl("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)")->dacl;
  ASSERT_TRUE(ApplyProtectedDacl(d.string(), dacl).has_value());
  EXPECT_EQ(ModeOf(d), 0700u);
  EXPECT_EQ(ModeOf(d / "a.json"), 0600u);
  EXPECT_EQ(ModeOf(d / "sub"), 0700u);
  EXPECT_EQ(ModeOf(d / "sub/b.json"), 0600u);
  EXPECT_EQ(ModeOf(d / "sub/deeper"), 0700u);
  EXPECT_EQ(ModeOf(d / "sub/deeper/c.json"), 0600u);
  // Links inside are never followed.
  EXPECT_EQ(ModeOf(outside), 0644u);
  EXPECT_EQ(ModeOf(env.root()), root_mode);

  // Without inheritable entries the children keep their modes.
  fs::permissions(d / "a.json", fs::perms(0644));
  ASSERT_TRUE(ApplyProtectedDacl(d.string(), *ParseSddl("D:P(A;;FA;;;SY)")->dacl).has_value());
  EXPECT_EQ(ModeOf(d / "a.json"), 0644u);

  // No propagation: direct children only.
  fs::permissions(d / "sub/b.json", fs::perms(0644));
  ASSERT_TRUE(ApplyProtectedDacl(d.string(), *ParseSddl("D:P(A;OICINP;FA;;;SY)")->dacl).has_value());
  EXPECT_EQ(ModeOf(d / "a.json"), 0600u);
  EXPECT_EQ(ModeOf(d / "sub/b.json"), 0644u);
}

TEST(ApplyProtectedDaclTest, RefusesALinkAndMissingPaths) {
  testutil::TempEnv env;
  const fs::path target = env.Path("target");
  testutil::WriteFile(target, "t");
  fs::permissions(target, fs::perms(0644));
  fs::create_symlink(target, env.Path("link"));
  auto dacl = *ParseSddl("D:P(A;;FA;;;SY)")->dacl;
  auto link = ApplyProtectedDacl(env.Path("link").string(), dacl);
  ASSERT_FALSE(link.has_value());
  EXPECT_TRUE(Is(link.error(), std::errc::too_many_symbolic_link_levels));
  EXPECT_EQ(ModeOf(target), 0644u);
  auto missing = ApplyProtectedDacl(env.Path("missing").string(), dacl);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
  auto unsupported = ApplyProtectedDacl(target.string(), *ParseSddl("D:P(A;;FA;;;WD)")->dacl);
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(ModeOf(target), 0644u);
}

}  // namespace
}  // namespace tovra::platform
