// Test support: the command corpus in testdata/corpus.txt.
//
// One command per line; a line holding only %% opens a command of several
// lines that the next such line closes. "?strict " before a command marks a
// text that bash -n lets through silently although bash cannot run it (it
// loses the rest of its input); the parser refuses it.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tovra::shellsyntax::testing {

struct CorpusEntry {
  std::string text;
  bool strict = false;
};

inline std::vector<CorpusEntry> LoadCorpus(const std::string& path) {
  std::ifstream in(path);
  std::vector<CorpusEntry> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "%%") {
      std::string text;
      bool first = true;
      while (std::getline(in, line) && line != "%%") {
        if (!first) text += '\n';
        text += line;
        first = false;
      }
      out.push_back({text, false});
      continue;
    }
    if (line.empty()) continue;
    if (line.rfind("?strict ", 0) == 0) {
      out.push_back({line.substr(8), true});
    } else {
      out.push_back({line, false});
    }
  }
  return out;
}

inline std::string CorpusPath() { return std::string(TOVRA_SHELLSYNTAX_TESTDATA) + "/corpus.txt"; }

}  // namespace tovra::shellsyntax::testing
