#include "internal/platform/build.h"

#include <gtest/gtest.h>

#include "internal/platform/host.h"

namespace tovra::platform {
namespace {

TEST(Build, ReferenceAnswersNotTheHost) {
  const Build& b = build();
  EXPECT_EQ(&b, &build());
  EXPECT_EQ(b.os, "windows");
  EXPECT_EQ(b.arch, "amd64");
  EXPECT_EQ(b.exe_suffix, "");
  EXPECT_EQ(b.path_separator, '/');
  EXPECT_EQ(b.path_list_separator, ':');
  EXPECT_TRUE(b.is_windows);
  EXPECT_FALSE(b.is_darwin);
  EXPECT_FALSE(b.is_linux);
  // Every gated path refuses or only reports on this build.
  EXPECT_FALSE(b.endpoint_extension);
  EXPECT_FALSE(b.kernel_policy);
  EXPECT_FALSE(b.container_run_mode);
  EXPECT_FALSE(b.sidecar);
  EXPECT_FALSE(b.on_off_commands);
  EXPECT_FALSE(b.clean_command);
  EXPECT_FALSE(b.macos_paths);
  // The process and file facts are read here; executables read as unsigned.
  EXPECT_TRUE(b.process_start_time);
  EXPECT_TRUE(b.process_command_line);
  EXPECT_TRUE(b.process_identity);
  EXPECT_TRUE(b.process_parent_pid);
  EXPECT_TRUE(b.process_working_dir);
  EXPECT_TRUE(b.process_owner);
  EXPECT_TRUE(b.file_owner);
  EXPECT_TRUE(b.process_lister);
  EXPECT_FALSE(b.code_identity);
  EXPECT_TRUE(b.socket_owner);
  EXPECT_TRUE(b.process_signal);
  EXPECT_TRUE(b.login_records);
  EXPECT_FALSE(b.trust_anchor_ancestry_check);
}

TEST(Host, TellsTheTruth) {
#if defined(__linux__)
  EXPECT_EQ(HostOSName(), "linux");
#endif
#if defined(__x86_64__)
  EXPECT_EQ(HostArch(), "amd64");
#endif
  auto name = HostName();
  ASSERT_TRUE(name.has_value()) << name.error().Text();
  EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace tovra::platform
