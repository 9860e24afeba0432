// libFuzzer target: every body must decode or be refused without a crash,
// leak or hang, with the property of fuzz_check.h.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "internal/packwire/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string bad = tovra::packwire::CheckDecodeProperty(body);
  if (!bad.empty()) {
    std::fprintf(stderr, "property broken: %s\n", bad.c_str());
    std::abort();
  }
  return 0;
}
