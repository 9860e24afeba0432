#include "internal/cloud/rotation_error.h"

#include <memory>

namespace tovra::cloud {

Error MakeRotationError(std::string_view klass, std::string msg) {
  auto d = std::make_shared<RotationError>();
  d->klass = std::string(klass);
  d->msg = msg;
  return Error(std::move(msg)).WithDetail(std::move(d));
}

std::string RotationClassOf(const Error& err) {
  if (const auto* r = As<RotationError>(err)) return r->klass;
  return std::string(kRotationRefused);
}

}  // namespace tovra::cloud
