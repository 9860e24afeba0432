// Small lexical readings of shell text, shared by path inference and the
// program-word finder. None of them runs a shell parser: they split, tokenise
// and unwrap well enough to find paths and program names in ordinary
// commands, and give an empty answer rather than fail on anything else.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::inferpaths {

// Whether s is one of a table's names. Most names differ from s in length
// or first byte, which are compared before the bytes.
template <std::size_t N>
bool InNames(const std::array<std::string_view, N>& table, std::string_view s) {
  for (const std::string_view t : table) {
    if (t.size() == s.size() && (s.empty() || t.front() == s.front()) && t == s) return true;
  }
  return false;
}

// The text split into simple commands at line feeds, carriage returns, "&",
// "(", ")", ";", "|" and the backquote outside quotes; empty pieces dropped.
// The "|" of the redirection ">|" (a ">" not escaped by a backslash) is no
// pipe and splits nothing.
// A text that ends inside an open quote is split again with quotes ignored,
// so an unterminated quote cannot hide a later command.
std::vector<std::string> CommandSegments(std::string_view text);
// The same segments as views into text (each one is a run of it).
std::vector<std::string_view> CommandSegmentViews(std::string_view text);

// The words of one segment with quotes removed. Blanks (not carriage
// returns), "&", "(", ")", ";", "|", "<", ">" and the backquote end a word
// outside quotes; backslashes are ordinary characters.
std::vector<std::string> ShellTokens(std::string_view segment);
// ShellTokens into out, whose strings are reused.
void ShellTokensInto(std::string_view segment, std::vector<std::string>& out);
// The same written from out[n] on, the strings there refilled (out grows as
// needed, nothing after the last word is removed): the count of words in
// out afterwards.
std::size_t ShellTokensAt(std::string_view segment, std::vector<std::string>& out, std::size_t n);

// What a word of ShellTokens is to a reading that knows redirections.
enum class WordRole : unsigned char {
  kWord,    // an ordinary word
  kTarget,  // the file a redirection opens: the word after "<", ">", ">>",
            // "<>", ">|", "&>" or "&>>", with or without a descriptor number
  kNoFile,  // part of a redirection that opens no file: the descriptor
            // number written against an operator ("2" of "2>"), the
            // delimiter of a here-document ("<<", "<<-"), the text of a
            // here-string ("<<<"), the word after "<&" or ">&"
};
// ShellTokensInto with the role of every word in roles (one a word):
// whether the segment holds a redirection operator. An operator whose "<"
// or ">" follows an odd number of backslashes is escaped and is none; an
// operator without a following word gives no role.
bool ShellWordsInto(std::string_view segment, std::vector<std::string>& out, std::vector<WordRole>& roles);

// The words from the wrapped program on: leading wrappers (sudo, env, nohup,
// ...) are dropped with their options, the value of a value-taking option,
// and env's NAME=value words.
std::vector<std::string> UnwrapCommand(std::vector<std::string> words);
// The number of leading words UnwrapCommand drops.
std::size_t WrapperWords(std::span<const std::string> words);

// NAME=value with NAME made of ASCII letters, "_" and (not first) digits.
bool IsEnvAssignment(std::string_view word);

// The last path element of a word ("/" or "\" separated), quotes trimmed.
std::string ProgramName(std::string_view word);

// Members of the fixed tables.
bool IsShellProgram(std::string_view name);
bool IsFileReaderProgram(std::string_view name);
bool IsWrapperProgram(std::string_view name);

}  // namespace tovra::inferpaths
