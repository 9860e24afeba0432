#include "internal/pipeline/mapper.h"

#include <cstdlib>

namespace tovra::pipeline {
namespace {

std::string EnvOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

}  // namespace

MapperConfig DefaultMapperConfig() {
  return MapperConfig{EnvOr("TOVRA_ORG_ID", kDefaultOrgID), EnvOr("TOVRA_ENVIRONMENT", kDefaultEnvironment)};
}

cloud::TovraEvent NewTovraEvent() {
  cloud::TovraEvent e;
  e.schema_version = cloud::kSchemaVersion;
  e.timestamp = cloud::EventTime::Now();
  return e;
}

}  // namespace tovra::pipeline
