#include "internal/hookadmit/drop_reasons.h"

#include "internal/drops/registry.h"

namespace tovra::hookadmit {

const Reasons& DropReasons() {
  static const Reasons r{
      .container_scoped = drops::Analysis("hook_platform", "container_scoped"),
      .anchor_unvouched = drops::Analysis("hook_platform", "anchor_unvouched"),
      .anchor_start_unknown = drops::Analysis("hook_platform", "anchor_start_unknown"),
      .anchor_recycled = drops::Analysis("hook_platform", "anchor_recycled"),
      .sender_platform_unknown = drops::Analysis("hook_platform", "sender_platform_unknown"),
      .sender_is_host = drops::Analysis("hook_platform", "sender_is_host"),
      .declared_platform_mismatch = drops::Analysis("hook_platform", "declared_platform_mismatch"),
      .sender_untracked = drops::Analysis("hook_platform", "sender_untracked"),
  };
  return r;
}

}  // namespace tovra::hookadmit
