#include "internal/transcript/root.h"

#include <fmt/format.h>

#include "internal/paths/filepath.h"
#include "internal/textfmt/quote.h"

namespace tovra::transcript {
namespace {

Error Malformed(std::string_view detail) {
  return WrapAs(Error(kErrMalformed), fmt::format("{}: {}", kErrMalformed.text, detail));
}

// Offset of the first control character (below 32, or 127), or npos.
std::size_t ControlAt(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 32 || b == 127) return i;
  }
  return std::string_view::npos;
}

}  // namespace

int DepthOfRoot(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return 0;
  int n = 1;
  for (char c : p) n += c == '/' ? 1 : 0;
  return n;
}

Result<Root> NewRoot(std::string_view dir, std::uint32_t uid) {
  if (dir.empty()) return Fail(Malformed("empty root"));
  if (dir.find('\0') != std::string_view::npos) return Fail(Malformed("root contains NUL"));
  if (!dir.starts_with("/")) return Fail(Malformed(fmt::format("root {} is not absolute", textfmt::QuoteText(dir))));
  if (const auto at = ControlAt(dir); at != std::string_view::npos)
    return Fail(Malformed(fmt::format("root contains a control character at {}", at)));
  const std::string cleaned = paths::Clean(dir);
  if (DepthOfRoot(cleaned) <= 1) {
    return Fail(Malformed(fmt::format("root {} is too shallow to contain anything meaningfully; a transcript root "
                                      "must be a specific directory, not / or a top-level one",
                                      textfmt::QuoteText(cleaned))));
  }
  Root r;
  r.dir_ = cleaned;
  r.uid_ = uid;
  return r;
}

Result<Root::Resolved> Root::Resolve(std::string_view candidate) const {
  if (IsZero()) return Fail(Malformed("zero Root"));
  if (candidate.empty()) return Fail(Malformed("empty candidate"));
  if (const auto at = ControlAt(candidate); at != std::string_view::npos)
    return Fail(Malformed(fmt::format("candidate contains a control character at {}", at)));
  if (!candidate.starts_with("/"))
    return Fail(Malformed(fmt::format("candidate {} is not absolute", textfmt::QuoteText(candidate))));
  const std::string cleaned = paths::Clean(candidate);
  const std::string prefix = dir_.ends_with("/") ? dir_ : dir_ + "/";
  if (!cleaned.starts_with(prefix)) {
    return Fail(WrapAs(Error(kErrNotUnderRoot), fmt::format("{}: {} is not under {}", kErrNotUnderRoot.text,
                                                             textfmt::QuoteText(cleaned), textfmt::QuoteText(dir_))));
  }
  Resolved out{dir_, uid_, {}};
  std::string_view rest = std::string_view(cleaned).substr(prefix.size());
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view comp = rest.substr(0, slash);
    if (comp.empty() || comp == "." || comp == "..") {
      return Fail(Malformed(fmt::format("component {} survived cleaning of {}", textfmt::QuoteText(comp),
                                        textfmt::QuoteText(candidate))));
    }
    out.components.emplace_back(comp);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace tovra::transcript
