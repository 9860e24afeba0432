#include "internal/testutil/json_text.h"

#include "internal/json/writer.h"

namespace tovra::testutil {

std::string JSONString(std::string_view s) {
  json::Writer w;
  w.String(s);
  return w.Finish().value_or("\"\"");
}

}  // namespace tovra::testutil
