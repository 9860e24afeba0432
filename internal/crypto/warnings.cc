#include "internal/crypto/warnings.h"

#include <cstdio>
#include <string>

namespace tovra::crypto {
namespace {

WarningSink& Sink() {
  static WarningSink sink;
  return sink;
}

}  // namespace

void EmitWarning(std::string_view text) {
  if (const WarningSink& sink = Sink()) {
    sink(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

WarningSink SetWarningSink(WarningSink sink) {
  WarningSink previous = std::move(Sink());
  Sink() = std::move(sink);
  return previous;
}

}  // namespace tovra::crypto
