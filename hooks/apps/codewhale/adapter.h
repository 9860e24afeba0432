// Codewhale's hooks read into envelopes: most data comes in DEEPSEEK_*
// environment variables, standard input carries at most a small document.
#pragma once

#include "hooks/shared/adapter/adapter.h"

namespace tovra::apps::codewhale {

const adapter::Adapter& Get();

}  // namespace tovra::apps::codewhale
