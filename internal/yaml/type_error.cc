#include "internal/yaml/type_error.h"

#include <memory>
#include <utility>

namespace tovra::yaml {

tovra::Error MakeTypeError(std::vector<std::string> errors) {
  std::string text = "yaml: decode errors:";
  for (const std::string& e : errors) {
    text += "\n  ";
    text += e;
  }
  auto detail = std::make_shared<TypeError>();
  detail->errors = std::move(errors);
  return tovra::Error(std::move(text)).WithDetail(std::move(detail));
}

}  // namespace tovra::yaml
