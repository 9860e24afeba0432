// The built-in manifests compiled in: for each app folder, a function built
// at build time from its manifest.json (manifest_compile) that gives what
// LoadBuiltInFrom of that one file gives, without decoding JSON at run time.
#pragma once

#include <string_view>

#include "hooks/shared/manifest/manifest.h"
#include "internal/errors/error.h"

namespace tovra::apps {

using CompiledManifest = Result<manifest::Manifest> (*)();

// The compiled manifest of one app folder, or nullptr when the folder has
// none. Touches only that app's code.
CompiledManifest CompiledFor(std::string_view folder);

}  // namespace tovra::apps
