// The machine facts the cloud link reports, read from this system's
// stand-ins for the Windows sources: the machine GUID (/etc/machine-id,
// trimmed), the primary MAC address (the interface list) and the user at the
// console (a utmp login on a console line). Each gives empty text when the
// fact cannot be read.
#pragma once

#include <string>
#include <string_view>

namespace tovra::platform {

// The machine-id file, trimmed; empty when absent or unreadable.
std::string MachineGUID();
// As MachineGUID, from the given file (tests).
std::string MachineGUIDFrom(std::string_view path);

// The first non-loopback interface with a hardware address, in the order the
// system lists them, as lower-case hex pairs joined by colons; whether it is
// up is not considered.
std::string PrimaryMAC();

// The user logged in on a console line (tty1..., console, :0) per utmp;
// empty when there is none.
std::string ConsoleUser();
// As ConsoleUser, from the given utmp file (tests).
std::string ConsoleUserFrom(std::string_view utmp_path);

}  // namespace tovra::platform
