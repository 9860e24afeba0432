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
    .process_start_time = true,
    .process_command_line = true,
    .process_identity = true,
    .process_parent_pid = true,
    .process_working_dir = true,
    .process_owner = true,
    .file_owner = true,
    .process_lister = true,
    .code_identity = false,
    .socket_owner = true,
    .process_signal = true,
    .login_records = true,
    .trust_anchor_ancestry_check = false,
};

}  // namespace

const Build& build() { return kBuild; }

}  // namespace tovra::platform
