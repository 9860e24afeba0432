// What producers of cloud events share: a fresh record and the two texts
// stamped on events.
#pragma once

#include <string>

#include "internal/cloud/event.h"

namespace tovra::pipeline {

inline constexpr std::string_view kDefaultOrgID = "00000000-0000-0000-0000-000000000001";
inline constexpr std::string_view kDefaultEnvironment = "development";

struct MapperConfig {
  std::string org_id;
  std::string environment;
};

// TOVRA_ORG_ID and TOVRA_ENVIRONMENT when non-empty, else the defaults. Reads
// the environment on every call.
MapperConfig DefaultMapperConfig();

// A record with schema version 2 and the current time, all else empty.
cloud::TovraEvent NewTovraEvent();

}  // namespace tovra::pipeline
