#include "internal/promptsummary/script_line.h"

#include <fmt/format.h>

#include "internal/promptsummary/field.h"
#include "internal/textutil/cut.h"

namespace tovra::promptsummary {

std::string HexPrefix(std::string_view text, std::size_t n) {
  if (text.size() < n) return "";
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
    out.push_back(c);
  }
  return out;
}

std::string BareWord(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') out.push_back(c);
  }
  return out;
}

std::string CutBytes(std::string_view text, std::size_t n) {
  return std::string(text.substr(0, textutil::CutIndex(text, static_cast<std::int64_t>(n))));
}

std::string ScriptReadLine(const ScriptReadInput* in, const Masker* masker) {
  if (!in) return "";
  if (in->applied) {
    std::string path = Field(in->rel_path, 60).text;
    if (path.empty()) path = "the script file";
    std::string words = masker ? masker->Command(in->masked_words) : in->masked_words;
    words = Field(CutBytes(words, 160), 160).text;
    if (words.empty()) words = "a matched command";
    const std::string digest = HexPrefix(in->sha256_prefix, 12);
    std::string tail = "; read at hook time";
    if (!digest.empty()) tail += ", sha256 " + digest;
    if (in->line > 0) {
      return fmt::format("line {} of {} runs {}{}; the file may change before it runs.", in->line, path, words, tail);
    }
    return fmt::format("{} runs {} (line not derived){}; the file may change before it runs.", path, words, tail);
  }
  if (!in->reason.empty() && in->reason != "read") return "contents not read: " + Field(BareWord(in->reason), 64).text;
  return "";
}

}  // namespace tovra::promptsummary
