// The machine's stable local identifier: the UUID in client.id under the
// product folder of ProgramData, derived (a name-based UUID over the machine
// GUID, else a random one) and persisted when the file is missing, empty or
// malformed. Never fails the caller.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tovra::cloud {

// <ProgramData>/Tovra/client.id
std::string ClientIDPath();

// 36 characters, hyphens at 8, 13, 18 and 23, hexadecimal digits elsewhere.
bool ValidClientID(std::string_view id);

// The version-5 UUID (URL namespace) over "tovra:machine:" + serial.
std::string NameBasedMachineID(std::string_view serial);
// A random version-4 UUID, lower case.
std::string RandomMachineID();

// The identifier held in path, else a fresh one persisted there (0600).
std::string ResolveMachineID(std::string_view path, const std::function<std::string()>& serial);

// ResolveMachineID over ClientIDPath and the machine GUID.
std::string GenerateMachineID();

}  // namespace tovra::cloud
