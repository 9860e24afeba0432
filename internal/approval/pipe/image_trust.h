// Trust in the helper's image file on this build: the image is opened without
// following a final link and held open for the helper's life; it must be a
// regular file owned by root and writable by nobody else, so only an
// administrator could have put it there or change it. The helper is started
// from that very descriptor (fexecve), and a connecting process counts as the
// launched helper only while its running image is the held file (same device
// and inode).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/approval/pipe/signer.h"
#include "internal/errors/error.h"

namespace tovra::approval::pipe {

// The open image, read-only, close-on-exec; "approvalpipe: open helper image
// PATH: <cause>" on failure is the caller's wrap.
Result<int> OpenImageLocked(std::string_view path);
// This build's image check: a regular file owned by root (by this user when
// not root) and not writable by group or others. The signer reads unsigned.
Result<SignerIdentity> VerifyImageOwnership(int image_fd);
// The path the descriptor names now.
Result<std::string> FinalPath(int fd);
// The running image's path of a process.
Result<std::string> ProcessImagePath(std::uint32_t pid);
// Whether the process's running image is the file behind fd.
Result<bool> RunningImageIs(std::uint32_t pid, int fd);

}  // namespace tovra::approval::pipe
