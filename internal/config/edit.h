// Changing single top-level values of a configuration document in place.
//
// The text is not re-emitted: the edit replaces the bytes of the changed
// values (and inserts new keys after the last one) at the positions the YAML
// reader reports, so comments, key order, spacing and styles of everything
// else stay byte for byte. Only the first document is edited; later
// documents are kept as they are. Every value is written through the YAML
// scalar writer, so no value can add a key, a comment or a document, and the
// result is read back and compared with the intended change before it is
// returned.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/error.h"
#include "internal/yaml/node.h"

namespace tovra::config {

inline constexpr Sentinel kErrTopNotMapping{"the config's top level is not a mapping of keys"};

// The first document's top mapping as an edit function sees it: the parsed
// mapping to look at, and the changes to make to it.
class TopMapping {
 public:
  explicit TopMapping(const yaml::Node& mapping) : node_(&mapping) {}

  // The mapping as it was read (an empty mapping when the document had no
  // top value or a null one).
  const yaml::Node& node() const { return *node_; }

  // Sets every pair whose key is a scalar with exactly the text key to the
  // text value (duplicates included), written as a string; the value's
  // anchor stays, its tag becomes "!!str". Without such a pair, appends one
  // at the end of the mapping.
  void SetTopLevelString(std::string_view key, std::string_view value);

  struct Replacement {
    const yaml::Node* key;
    const yaml::Node* value;  // the value node whose text is replaced
    std::string text;
  };
  const std::vector<Replacement>& replacements() const { return replacements_; }
  const std::vector<std::pair<std::string, std::string>>& appended() const { return appended_; }

 private:
  const yaml::Node* node_;
  std::vector<Replacement> replacements_;
  std::vector<std::pair<std::string, std::string>> appended_;
};

// The free form of TopMapping::SetTopLevelString.
inline void SetTopLevelString(TopMapping& mapping, std::string_view key, std::string_view value) {
  mapping.SetTopLevelString(key, value);
}

// Receives the first document's top mapping and records changes on it.
using EditFunc = std::function<Status(TopMapping&)>;

// The whole text with the edit applied to its first document. A text without
// documents (empty, blank, comments only) keeps its text as a prefix
// (NoDocumentText) and gains the new keys after it; a document without a top
// value or with a null one gets a mapping. Fails with kErrTopNotMapping when
// the top value is anything else; reader errors are redacted (no value of
// the text reaches the message); the edit's own error is returned as it is.
Result<std::string> EditFirstDocument(std::string_view bytes, const EditFunc& edit);

// EditFirstDocument setting "token".
Result<std::string> WithToken(std::string_view bytes, std::string_view token);
// EditFirstDocument setting "tenant_pin_org_id".
Result<std::string> WithTenantPinOrgID(std::string_view bytes, std::string_view org_id);

// The kept prefix of a text without documents: its UTF-8 form (yaml::Utf8Text);
// empty when that is only white space, else ending in a line feed.
std::string NoDocumentText(std::string_view bytes);

}  // namespace tovra::config
