#include "internal/daemon/local_policy.h"

namespace tovra::daemon {

Result<LocalPolicy> LoadLocalPolicy(std::string_view path) {
  auto file = intercept::LoadPolicy(path);
  if (!file) return Fail(file.error());
  LocalPolicy p;
  p.version = static_cast<int>(file->version);
  p.data_dir = file->data_dir;
  p.log_level = file->log_level;
  if (file->forward_proxy) {
    p.tls_interception = file->forward_proxy->tls_interception;
    p.log_bodies = file->forward_proxy->log_bodies;
    p.mask_secrets = file->forward_proxy->mask_secrets;
  }
  p.risk = file->risk;
  p.behavioral_enabled = file->behavioral && file->behavioral->enabled;
  p.file = std::move(*file);
  return p;
}

std::string ResolvePolicyDataDir(std::string_view text) { return intercept::ResolveDataDir(text); }

}  // namespace tovra::daemon
