// libFuzzer target: every input must parse (or fail) and print without a
// crash, leak or hang. With TOVRA_FUZZ_ROUND_TRIP=1 in the environment the
// printed text must also parse back to the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "internal/shellsyntax/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const bool round_trip = [] {
    const char* v = std::getenv("TOVRA_FUZZ_ROUND_TRIP");
    return v != nullptr && v[0] == '1';
  }();
  std::string bad = tovra::shellsyntax::CheckParseProperty(text, round_trip);
  if (!bad.empty()) {
    std::fprintf(stderr, "property broken: %s\n", bad.c_str());
    std::abort();
  }
  return 0;
}
