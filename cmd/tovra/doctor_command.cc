#include "cmd/tovra/doctor_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include "internal/doctor/doctor.h"

namespace tovra::cmd {
namespace {
// Whether standard output is a character device (a console); false when its
// state cannot be read.
bool IsTerminal() {
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}
}  // namespace

int RunDoctorCommand(const std::vector<std::string>& args, Streams& io) {
  const int code = doctor::RunDoctor(args, io.out, IsTerminal());
  io.out.flush();
  return code;
}

}  // namespace tovra::cmd
