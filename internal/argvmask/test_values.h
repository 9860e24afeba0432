// Credential-like values for the tests, assembled from pieces so that no
// literal secret sits in the tree.
#pragma once

#include <string>

#include "internal/argvmask/markers.h"

namespace tovra::argvmask::testing {

inline std::string Pw() { return std::string("hun") + "ter" + "2-x9"; }
inline std::string Tk() { return std::string("tk") + "_" + "9f3a" + "77b1"; }
inline std::string T(const char* rule) { return Tok(rule); }

}  // namespace tovra::argvmask::testing
