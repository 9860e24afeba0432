#include "hooks/shared/verdict/verdict.h"

#include "internal/textfmt/space.h"

namespace tovra::verdict {

bool Verdict::ShouldBlock() const { return version == 1 && mode == "enforce" && decision == "deny"; }
bool Verdict::ShouldAsk() const { return version == 1 && mode == "enforce" && decision == "ask"; }

std::string Verdict::Reason() const {
  std::string text(textfmt::TrimSpace(message));
  std::string joined;
  for (const std::string& r : reasons) {
    if (!joined.empty()) joined += ", ";
    joined += r;
  }
  if (text.empty()) text = std::string(kDefaultReason);
  if (!joined.empty() && text.find(joined) == std::string::npos) text += " [" + joined + "]";
  return text;
}

}  // namespace tovra::verdict
