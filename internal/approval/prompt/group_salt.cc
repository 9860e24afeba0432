#include "internal/approval/prompt/group_salt.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "internal/crypto/random.h"
#include "internal/log/log.h"
#include "internal/paths/filepath.h"
#include "internal/rootread/rootread.h"
#include "internal/safeopen/fdio.h"
#include "internal/safeopen/safeopen.h"

namespace tovra::approval::prompt {

std::string LoadApprovalGroupSalt(std::string_view data_dir) {
  if (!data_dir.empty()) {
    if (auto got = rootread::Under(data_dir, kGroupSaltFile, kGroupSaltBytes); got && got->size() == kGroupSaltBytes)
      return std::move(*got);
  }
  auto fresh = crypto::RandomBytes(kGroupSaltBytes);
  if (!fresh) return std::string(kFallbackGroupSalt);
  std::string salt(fresh->view());
  if (data_dir.empty()) return salt;
  const std::string path = paths::Join({std::string(data_dir), std::string(kGroupSaltFile)});
  auto f = safeopen::OpenFileNoFollow(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!f) {
    if (!IsNotExist(f.error())) log::Warn("approval: group salt {}: {} (in-memory salt for this run)", path, f.error());
    return salt;
  }
  const bool wrote = safeopen::WriteAll(f->fd(), salt, path).has_value();
  const bool closed = f->Close().has_value();
  if (!wrote || !closed) log::Warn("approval: group salt {} not written (in-memory salt for this run)", path);
  (void)::chmod(path.c_str(), 0600);
  return salt;
}

}  // namespace tovra::approval::prompt
