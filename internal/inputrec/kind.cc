#include "internal/inputrec/kind.h"

#include <algorithm>

namespace tovra::inputrec {

bool Kind::IsContent() const {
  return std::find(kContentKinds.begin(), kContentKinds.end(), *this) != kContentKinds.end();
}

}  // namespace tovra::inputrec
