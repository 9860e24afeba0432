#include "internal/approval/channel/consequence.h"

#include <utf8proc.h>

#include "internal/json/document.h"

namespace tovra::approval::channel {

namespace {

std::string_view KeyFor(std::string_view tool) {
  if (tool == "Bash") return "command";
  if (tool == "Edit" || tool == "Read" || tool == "Write" || tool == "MultiEdit") return "file_path";
  if (tool == "NotebookEdit") return "notebook_path";
  return {};
}

bool IsSpace(utf8proc_int32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
    default:
      break;
  }
  const utf8proc_category_t cat = utf8proc_category(c);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

bool IsPrintable(utf8proc_int32_t c) {
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO: case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK: case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string ApprovalConsequence(std::string_view tool, std::string_view tool_input) {
  const std::string_view key = KeyFor(tool);
  if (!key.empty()) {
    if (auto doc = json::Parse(tool_input); doc && doc->Root().IsObject()) {
      if (auto v = doc->Root().FindExact(key); v && v->IsString()) {
        if (tool == "Bash") return std::string(v->String());
        return std::string(tool) + " " + std::string(v->String());
      }
    }
  }
  return std::string(tool) + " " + std::string(tool_input);
}

std::string NormalizeConsequence(std::string_view text) {
  std::string out;
  bool pending = false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {
      // An invalid byte reads as U+FFFD, a symbol.
      n = 1;
      c = 0xFFFD;
    }
    if (IsSpace(c)) {
      pending = true;
    } else if (IsPrintable(c)) {
      if (pending && !out.empty()) out.push_back(' ');
      pending = false;
      utf8proc_uint8_t buf[4];
      const utf8proc_ssize_t w = utf8proc_encode_char(c, buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
    }
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace tovra::approval::channel
