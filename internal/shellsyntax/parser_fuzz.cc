// libFuzzer target: every input must keep CheckParseProperty.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "internal/shellsyntax/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string bad = tovra::shellsyntax::CheckParseProperty(text);
  if (!bad.empty()) {
    std::fprintf(stderr, "property broken: %s\n", bad.c_str());
    std::abort();
  }
  return 0;
}
