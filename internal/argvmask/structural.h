// The structural credential rules: where credentials sit in command lines
// (credential options and their values, user:password forms, header values,
// sensitive assignments, key-value forms, URL credentials, MySQL's attached
// -p and the short options that carry a credential only for certain
// programs). Only the values are replaced; option names, separators, quotes
// and every blank between words are kept byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::argvmask {

struct StructuralResult {
  std::vector<std::string> args;  // same length and order as the input
  int count = 0;                  // values masked
};

// Vector mode: each element is one argument of a process, and a whole
// multi-word argument can be one value. Line mode: one element holding a
// whole command line or script.
StructuralResult Structural(const std::vector<std::string>& args, bool vector_mode);

struct ProgramRule {
  char flag = 0;
  bool userpass = false;
  bool need_login = false;
};
// The program rule of a program name, if any.
std::optional<ProgramRule> CtxBinary(std::string_view prog);
bool IsCredFlag(std::string_view normalized_name);
bool IsMySQLBinary(std::string_view prog);
// The credential option names and words, the MySQL programs and the programs
// with a credential short option, for checks that must know them all.
std::vector<std::string_view> StructuralNames();

struct AttachedValue {
  std::string prefix;
  std::string rule;
};
// The whole-argument value rules of vector mode over the core of an argument
// span.
std::optional<AttachedValue> AttachedValueOf(std::string_view s, bool mysql,
                                             const std::optional<ProgramRule>& rule, bool login_seen);

}  // namespace tovra::argvmask
