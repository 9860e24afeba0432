// One forward pass over an LLM request body that pulls out its system prompt,
// model, raw message list with its length and the raw content of the latest
// user message, keeping on as far as a cut body allows. Never fails, never
// logs; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovra::agentdetect {

struct RequestFacts {
  std::string system_prompt;
  std::string model;
  // Views into the scanned body (possibly cut): valid while the body is.
  std::string_view messages;
  std::size_t message_count = 0;
  std::string_view latest_user_content;
  // The top-level object was not closed within the body.
  bool truncated = false;
};

RequestFacts ScanRequest(std::string_view body);

std::string ExtractSystemPrompt(std::string_view body);
inline std::string ExtractSystemPromptBytes(std::string_view body) { return ExtractSystemPrompt(body); }

namespace scan {

// The end of the JSON value at pos (after white space) and whether it is
// complete within data.
struct ValueEnd {
  std::size_t end = 0;
  bool complete = false;
};
ValueEnd SkipValue(std::string_view data, std::size_t pos);

// Object members from pos; the visitor gets the raw key (escapes kept) and
// the raw value and answers whether to go on. A value cut by the end of data
// is handed over once, then the walk fails. True when the closing brace was
// reached (or the visitor stopped).
template <class Visit>
bool ForEachMember(std::string_view data, std::size_t pos, Visit&& visit);
template <class Visit>
bool ForEachElement(std::string_view data, std::size_t pos, Visit&& visit);

// key (ASCII capitals lowered) equals the lower-case literal.
bool EqualFoldASCII(std::string_view key, std::string_view lower_literal);

inline bool IsWS(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline std::size_t SkipWS(std::string_view d, std::size_t i) {
  while (i < d.size() && IsWS(d[i])) ++i;
  return i;
}

template <class Visit>
bool ForEachMember(std::string_view d, std::size_t i, Visit&& visit) {
  i = SkipWS(d, i);
  if (i >= d.size() || d[i] != '{') return false;
  ++i;
  for (;;) {
    i = SkipWS(d, i);
    if (i >= d.size()) return false;
    if (d[i] == ',') {
      ++i;
      continue;
    }
    if (d[i] == '}') return true;
    if (d[i] != '"') return false;
    std::size_t k = i + 1;
    while (k < d.size() && d[k] != '"') k += (d[k] == '\\') ? 2 : 1;
    if (k >= d.size()) return false;
    std::string_view key = d.substr(i + 1, k - i - 1);
    i = SkipWS(d, k + 1);
    if (i >= d.size() || d[i] != ':') return false;
    const std::size_t colon = i;
    i = SkipWS(d, i + 1);
    ValueEnd ve = SkipValue(d, i);
    if (!ve.complete) {
      if (i < d.size()) visit(key, d.substr(i));
      return false;
    }
    if (!visit(key, d.substr(i, ve.end - i))) return true;
    if (ve.end <= colon) return false;
    i = ve.end;
  }
}

template <class Visit>
bool ForEachElement(std::string_view d, std::size_t i, Visit&& visit) {
  i = SkipWS(d, i);
  if (i >= d.size() || d[i] != '[') return false;
  ++i;
  for (;;) {
    i = SkipWS(d, i);
    if (i >= d.size()) return false;
    if (d[i] == ',') {
      ++i;
      continue;
    }
    if (d[i] == ']') return true;
    ValueEnd ve = SkipValue(d, i);
    if (!ve.complete) return false;
    if (!visit(d.substr(i, ve.end - i))) return true;
    if (ve.end <= i) return false;
    i = ve.end;
  }
}

}  // namespace scan

}  // namespace tovra::agentdetect
