// The technique indexes of MITRE ATT&CK Enterprise and MITRE ATLAS, compiled
// into the program as JSON documents and decoded once per process.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::taxonomy {

struct IndexTactic {
  std::string id;         // "TA0006", "AML.TA0005"
  std::string name;       // "Credential Access"
  std::string shortname;  // "credential-access"
};

struct IndexTechnique {
  std::string id;
  std::string name;
  std::vector<std::string> tactics;  // short names
  std::string url;
  bool revoked = false;
  bool deprecated = false;
  std::string replaced_by;
};

class Index {
 public:
  std::string framework;  // "MITRE ATT&CK"
  std::string domain;     // "enterprise-attack", "atlas-atlas"
  std::string version;
  std::string source;
  std::vector<IndexTactic> tactics;
  std::vector<IndexTechnique> techniques;

  // Exact, case-sensitive; a sub-technique is its own entry.
  const IndexTechnique* Technique(std::string_view id) const;
  // By short name, never by tactic id.
  const IndexTactic* Tactic(std::string_view shortname) const;

  // Builds the two lookups over the lists (a repeated key keeps the later
  // entry). Called once after decoding.
  void BuildLookups();

 private:
  std::unordered_map<std::string, std::size_t> by_technique_;
  std::unordered_map<std::string, std::size_t> by_shortname_;
};

// Catalogue framework name ("MITRE-ATT&CK", "MITRE-ATLAS") to its index.
using IndexTable = std::unordered_map<std::string, Index>;

// The result of the one load: the table, and the load error beside it. A
// caller treats an error as the absence of every index.
struct IndexLoad {
  IndexTable table;
  std::optional<Error> err;
};

// One embedded file: its path in the tree ("data/atlas.json") and bytes.
struct EmbeddedIndexFile {
  std::string_view framework;  // catalogue framework name
  std::string_view path;
  std::string_view bytes;
};
// The two files as built into the program.
const std::vector<EmbeddedIndexFile>& EmbeddedIndexFiles();

// Decodes one index document; the decoding error unwrapped.
Result<Index> DecodeIndex(std::string_view json_text);

// Reads the embedded file of a path (the read error when it cannot).
using IndexReader = std::function<Result<std::string_view>(std::string_view path)>;

// Loads the files through a reader, once: concurrent first callers wait for
// the one load and all get its result.
class IndexLoader {
 public:
  explicit IndexLoader(IndexReader reader);
  const IndexLoad& Get();
  int loads() const { return loads_.load(); }

 private:
  IndexReader reader_;
  std::once_flag once_;
  std::atomic<int> loads_{0};
  IndexLoad result_;
};

// The process-wide table and its load error; the first call loads.
const IndexLoad& Indices();

// Test support: while it lives, Indices answers the given load (and the
// label cache starts empty at both ends).
class ScopedIndicesForTest {
 public:
  explicit ScopedIndicesForTest(const IndexLoad* load);
  ~ScopedIndicesForTest();
  ScopedIndicesForTest(const ScopedIndicesForTest&) = delete;
  ScopedIndicesForTest& operator=(const ScopedIndicesForTest&) = delete;

 private:
  const IndexLoad* previous_;
};

}  // namespace tovra::taxonomy
