// The masking of the canonical action a remote hold carries to the cloud.
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/approval/remote_surface.h"

namespace tovra::approval {
namespace {

struct Kind {
  const char* name;
  std::unique_ptr<RE2> re;
};

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind>* kinds = [] {
    auto* v = new std::vector<Kind>();
    auto add = [v](const char* name, const char* pattern) {
      RE2::Options o;
      o.set_dot_nl(true);
      v->push_back(Kind{name, std::make_unique<RE2>(pattern, o)});
    };
    add("github_token", "gh[pousr]_[A-Za-z0-9]{36,}");
    add("aws_access_key", "AKIA[A-Z0-9]{16}");
    add("openai_like_key", "sk-[A-Za-z0-9_-]{20,}");
    add("slack_token", "xox[baprs]-[A-Za-z0-9-]{10,}");
    add("private_key", "-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----");
    add("bearer", "(?i:bearer)\\s+[A-Za-z0-9._~+/-]{20,}=*");
    return v;
  }();
  return *kinds;
}

}  // namespace

MaskedAction MaskCanonicalAction(std::string_view action) {
  static constexpr std::string_view kMarker = "\u00ABmasked:";
  static constexpr std::string_view kDefused = "\u00AB\u200Bmasked:";
  std::string text;
  for (size_t p = 0;;) {
    const size_t at = action.find(kMarker, p);
    if (at == std::string_view::npos) {
      text.append(action.substr(p));
      break;
    }
    text.append(action.substr(p, at - p));
    text.append(kDefused);
    p = at + kMarker.size();
  }
  MaskedAction out;
  int64_t n = 0;
  for (const Kind& k : Kinds()) {
    std::string next;
    re2::StringPiece in(text);
    re2::StringPiece m;
    size_t pos = 0;
    while (pos <= text.size() && k.re->Match(in, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
      const size_t start = static_cast<size_t>(m.data() - text.data());
      next.append(text, pos, start - pos);
      ++n;
      next.append(fmt::format("\u00ABmasked:{}\u00BB", n));
      out.fields.push_back(MaskedField{n, k.name, true});
      out.values.push_back(MaskedValue{n, std::string(m)});
      pos = start + m.size();
      if (m.empty()) {
        if (pos < text.size()) next.push_back(text[pos]);
        ++pos;
      }
    }
    if (pos < text.size()) next.append(text, pos, std::string::npos);
    text = std::move(next);
  }
  out.action = std::move(text);
  return out;
}

}  // namespace tovra::approval
