#include "internal/secfile/secfile.h"

#include "internal/platform/access_list.h"

namespace tovra::secfile {

Status Secure(std::string_view path) { return ApplyDACL(path, kFileSddl); }

Status SecureDir(std::string_view path) { return ApplyDACL(path, kDirSddl); }

Status ApplyDACL(std::string_view path, std::string_view sddl) {
  auto sd = platform::ParseSddl(sddl);
  if (!sd) return Fail(Wrap(sd.error(), "secfile: parse SDDL"));
  if (!sd->dacl) return Fail(Wrap(Error(platform::kErrObjectNotFound), "secfile: extract DACL"));
  if (auto set = platform::ApplyProtectedDacl(path, *sd->dacl); !set) {
    return Fail(Wrap(set.error(), fmt::format("secfile: set DACL on {}", path)));
  }
  return {};
}

}  // namespace tovra::secfile
