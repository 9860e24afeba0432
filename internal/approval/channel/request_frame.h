// The request frame of one approval request, as the tray helper gets it:
// "request" when the daemon offers it, "request_full" (with the raw tool
// input, the presence challenge and the detail view's folder) in answer to
// get.
#pragma once

#include "internal/approval/broker.h"
#include "internal/approval/pipe/messages.h"
#include "internal/approval/prompt/runtime.h"

namespace tovra::approval::channel {

// prompts may be null: the frame then carries no presentation.
pipe::RequestFrame BuildRequestFrame(bool full, const View& v, prompt::PromptRuntime* prompts);

}  // namespace tovra::approval::channel
