#include "internal/promptsummary/masker.h"

#include "internal/argvmask/masker.h"

namespace tovra::promptsummary {
namespace {

class Structural final : public Masker {
 public:
  Structural() : m_(argvmask::New(nullptr)) {}
  std::string Command(std::string_view line) const override { return m_.Command(line); }

 private:
  argvmask::Masker m_;
};

}  // namespace

const Masker& DefaultMasker() {
  static const Structural* m = new Structural();  // never destroyed: used from any thread until exit
  return *m;
}

}  // namespace tovra::promptsummary
