// The es_coalescer block: the exec-event coalescing mode of the endpoint
// pipeline, kept raw so that the pipeline can tell a missing value from a
// wrong one. Reading the block never fails; what is odd about it is returned
// as problems.
#pragma once

#include <string>
#include <vector>

#include "internal/yaml/node.h"

namespace tovra::cloud {

// One configuration value kept as written.
struct ConfigScalar {
  std::string value;
  bool set = false;     // written with a non-null value
  bool scalar = false;  // a single value, not a list or mapping

  // Counts as empty when never set.
  bool IsZero() const { return !set; }
  bool operator==(const ConfigScalar&) const = default;
};

struct ESCoalescerProblem {
  std::string key;  // as shown
  std::string error;
  bool malformed = false;  // the block cannot be read as written

  bool operator==(const ESCoalescerProblem&) const = default;
};

struct ESCoalescerConfig {
  ConfigScalar exec_key;               // es_coalescer.exec_key
  ConfigScalar exec_key_managed_pref;  // never from the file
  std::vector<ESCoalescerProblem> problems;  // never from the file

  // True when any problem is malformed.
  bool Malformed() const;
  bool operator==(const ESCoalescerConfig&) const = default;
};

// Aliases followed at most 8 times; null leaves it unset; any other scalar is
// its text (set, scalar); anything else is set, not a scalar, empty.
ConfigScalar DecodeConfigScalar(const yaml::Node* node);

// The block decoder; a null node gives an empty record without problems.
ESCoalescerConfig DecodeESCoalescer(const yaml::Node* node);

// The YAML form of a raw value: its text as a string scalar.
std::string ConfigScalarYAML(const ConfigScalar& scalar);

}  // namespace tovra::cloud
