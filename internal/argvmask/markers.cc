#include "internal/argvmask/markers.h"

namespace tovra::argvmask {

std::string Tok(std::string_view rule) {
  std::string out(kTokPrefix);
  out.append(rule);
  out.push_back('>');
  return out;
}

std::size_t TokEndAt(std::string_view s, std::size_t i) {
  if (s.compare(i, kTokPrefix.size(), kTokPrefix) != 0) return std::string_view::npos;
  std::size_t gt = s.find('>', i + kTokPrefix.size());
  return gt == std::string_view::npos ? gt : gt + 1;
}

bool IsTok(std::string_view s) {
  std::size_t p = s.find(kTokPrefix);
  if (p == std::string_view::npos) return false;
  std::string rest;
  std::size_t from = 0;
  while (p != std::string_view::npos) {
    std::size_t e = TokEndAt(s, p);
    if (e == std::string_view::npos) return false;
    rest.append(s.substr(from, p - from));
    from = e;
    p = s.find(kTokPrefix, from);
  }
  rest.append(s.substr(from));
  for (char c : rest) {
    if (c != ':' && c != '=' && c != '@' && c != ' ' && c != '\'' && c != '"') return false;
  }
  return true;
}

}  // namespace tovra::argvmask
