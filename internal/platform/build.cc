#include "internal/platform/build.h"

namespace tovra::platform {

namespace {

constexpr Build kBuild{
    .os = "windows",
    .arch = "amd64",
    .exe_suffix = "",
    .path_separator = '/',
    .path_list_separator = ':',
    .is_windows = true,
    .is_darwin = false,
    .is_linux = false,
    .endpoint_extension = false,
    .kernel_policy = false,
    .container_run_mode = false,
    .sidecar = false,
    .on_off_commands = false,
    .clean_command = false,
    .macos_paths = false,
    .process_start_time = false,
    .process_command_line = false,
    .process_identity = false,
    .process_parent_pid = false,
    .process_working_dir = false,
    .process_owner = false,
    .file_owner = false,
    .process_lister = false,
    .code_identity = false,
    .trust_anchor_ancestry_check = false,
};

}  // namespace

const Build& build() { return kBuild; }

}  // namespace tovra::platform
