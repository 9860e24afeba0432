#include "internal/onboard/hook_word.h"

#include <fmt/format.h>

#include "internal/divergence/own_hook.h"
#include "internal/onboard/recognize.h"
#include "internal/paths/paths.h"

namespace tovra::onboard {
namespace {

constexpr std::string_view kWordEnd = " \t\n\r\v\f;&|<>()";

bool IsHookBase(std::string_view value) {
  size_t cut = value.find_last_of("/\\");
  std::string_view base = cut == std::string_view::npos ? value : value.substr(cut + 1);
  return base == "tovra-hook" || base == "tovra-hook.exe";
}

std::string_view Base(std::string_view value) {
  size_t cut = value.find_last_of("/\\");
  return cut == std::string_view::npos ? value : value.substr(cut + 1);
}

// NAME=… with NAME a shell variable name.
bool IsAssignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (size_t i = 0; i < eq; ++i) {
    char c = word[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

std::string ShellSingleQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::optional<std::string> RequoteLegacyHookWord(std::string_view command) {
  const std::string legacy = divergence::LegacyHookCommandToken(divergence::OwnHookBinary()) + " ";
  const std::string word = divergence::OwnHookToken();
  if (legacy == word + " " || !command.starts_with(legacy)) return std::nullopt;
  return word + std::string(command.substr(legacy.size() - 1));
}

std::optional<std::string> HookProgramMissingNote() {
  const std::string bin = paths::TovraHookBinary();
  if (HookBinaryUsable(bin)) return std::nullopt;
  return fmt::format("the hook program is not installed at {}, nothing written", bin);
}

std::optional<ShellWord> LeadingShellWord(std::string_view text) {
  size_t i = text.find_first_not_of(" \t");
  if (i == std::string_view::npos || kWordEnd.find(text[i]) != std::string_view::npos) return std::nullopt;
  ShellWord w;
  w.begin = i;
  while (i < text.size() && kWordEnd.find(text[i]) == std::string_view::npos) {
    char c = text[i];
    if (c == '\'') {
      size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      w.value.append(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i >= text.size()) return std::nullopt;
        char d = text[i];
        if (d == '"') {
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < text.size() && std::string_view("$`\"\\\n").find(text[i + 1]) != std::string_view::npos) {
          if (text[i + 1] != '\n') w.value += text[i + 1];
          i += 2;
          continue;
        }
        if (d == '$' || d == '`') w.expands = true;
        w.value += d;
        ++i;
      }
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return std::nullopt;
      if (text[i + 1] != '\n') w.value += text[i + 1];
      i += 2;
    } else {
      if (c == '$' || c == '`') w.expands = true;
      w.value += c;
      ++i;
    }
  }
  w.end = i;
  return w;
}

std::string WithBareHookWord(std::string_view line) {
  size_t pos = 0;
  for (int guard = 0; guard < 64; ++guard) {
    auto w = LeadingShellWord(line.substr(pos));
    if (!w) break;
    const size_t begin = pos + w->begin;
    const size_t end = pos + w->end;
    std::string_view raw = line.substr(begin, end - begin);
    if (IsHookBase(w->value)) {
      if (raw == w->value) break;
      std::string out(line.substr(0, begin));
      out += Base(w->value);
      out += line.substr(end);
      return out;
    }
    if (!IsAssignment(w->value) && w->value != "exec" && w->value != "command") break;
    pos = end;
  }
  return std::string(line);
}

}  // namespace tovra::onboard
