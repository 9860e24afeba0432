#include "internal/shellwords/walker.h"

#include <algorithm>

#include "internal/shellsyntax/parse.h"
#include "internal/shellwords/functions.h"

namespace tovra::shellwords {

void Walker::Mark(std::string_view reason) {
  if (!opaque.contains(reason)) opaque.emplace(reason);
}

void Walker::Cap() {
  capped = true;
  Mark(kReasonCap);
}

void Walker::SetEnv(std::string_view name, std::string_view value) {
  UnsetEnv(name);
  std::string entry(name);
  entry.push_back('=');
  entry.append(value);
  env.push_back(std::move(entry));
}

void Walker::UnsetEnv(std::string_view name) {
  std::erase_if(env, [&](const std::string& e) {
    return std::string_view(e).substr(0, e.find('=')) == name;
  });
}

tovra::Result<shellsyntax::Program> Walker::ParseProgram(std::string_view text) {
  shellsyntax::Limits limits;
  limits.max_bytes = kMaxInputBytes;
  return shellsyntax::Parse(text, limits);
}

shellwords::Result Walker::Finish() {
  FlushFuncs(*this);
  if (expired || std::chrono::steady_clock::now() >= deadline) {
    shellwords::Result r;
    r.status = std::string(kStatusParseFailed);
    r.opaque.emplace_back(kReasonParseFailed);
    return r;
  }
  for (size_t i = 0; i < words.size(); ++i) {
    if (defined.contains(words[i].prog) && !exempt.contains(i)) {
      Mark(kReasonAliasDefined);
      break;
    }
  }
  shellwords::Result r;
  r.words = std::move(words);
  r.status = std::string(capped ? kStatusCapped : kStatusOk);
  r.opaque.assign(opaque.begin(), opaque.end());
  if (r.status == kStatusOk && r.words.empty() && r.opaque.empty()) {
    r.status = std::string(kStatusNoProgram);
  }
  return r;
}

}  // namespace tovra::shellwords
