// Content labels: before agent text leaves the host inside a cloud event it
// is classified, masked (unless the policy turns masking off) and the event's
// label map gets a summary of what was found. Every failure ends in the
// redaction marker in place of the text concerned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/argvmask/masker.h"
#include "internal/classify/engine.h"
#include "internal/cloud/event.h"

namespace tovra::daemon {

using LabelMap = std::map<std::string, std::string>;

// Scan window of a content-label value, and the tail withheld from a cut
// value after masking.
inline constexpr std::size_t kContentLabelWindow = 16384;
inline constexpr std::size_t kContentLabelWithheldTail = 8192;
inline constexpr std::string_view kLabelCutMark = "\xE2\x80\xA6";  // U+2026

// A label whose value is agent content.
struct ContentLabel {
  std::string key;
  std::size_t max = 0;  // byte limit of the final value; 0: none
  bool command_line = false;
};

// The content labels of hook rows and the hook-only session path, in order.
const std::vector<ContentLabel>& HookContentLabels();

// text when at most n bytes, else "…" alone for n <= 3, else text cut to at
// most n - 3 bytes followed by "…"; never longer than n.
std::string TruncateForLabel(std::string_view text, std::size_t n);

// A JSON text cut at a UTF-8 boundary to at most limit bytes; a cut that is
// no longer JSON becomes a JSON string (invalid UTF-8 as U+FFFD). Empty in,
// empty out; limit <= 0 gives an empty cut.
std::string TruncateJSON(std::string_view json_text, std::int64_t limit);

// Nothing for an empty text, the text when it is JSON, else a JSON string.
std::string AsJSONValue(std::string_view text);

// The masked texts (or the texts unchanged with masking off), one per input,
// with the classification labels written on labels. Without an engine or a
// map the texts come back unchanged and nothing is written.
std::vector<std::string> ClassifyAndMaskWith(const classify::Engine* engine, bool mask, LabelMap* labels,
                                             const std::vector<std::string>& texts);

struct ContentLabelsResult {
  LabelMap labels;
  int cut = 0;
  int blanked = 0;
  bool failed_closed = false;
};

ContentLabelsResult MaskContentLabels(const classify::Engine* engine, const argvmask::Masker& masker, bool mask,
                                      const LabelMap& labels, const std::vector<ContentLabel>& specs);

// The same with the classification given (empty: no engine); the seam for
// a classification that answers the wrong number of texts.
using LabelClassifier = std::function<std::vector<std::string>(LabelMap*, const std::vector<std::string>&)>;
ContentLabelsResult MaskContentLabelsWith(const LabelClassifier& classifier, const argvmask::Masker& masker,
                                          bool mask, const LabelMap& labels, const std::vector<ContentLabel>& specs);

// A copy of labels with every selected key holding the redaction marker.
LabelMap FailClosedContentLabels(const LabelMap& labels, const std::vector<ContentLabel>& selected);

void StampContentWindow(LabelMap& labels, int cut, int blanked);

// The tool-call builder's arguments and result (the rest of its input stays
// with the caller's builder).
struct ToolCallContent {
  std::string arguments;
  std::string result;
};
inline constexpr std::int64_t kToolCallArgumentsLimit = 16384;
inline constexpr std::int64_t kToolCallResultLimit = 10240;
using ToolCallEventBuilder = std::function<cloud::TovraEvent(const ToolCallContent&)>;

// Masks a tool call's arguments and result as two texts of one
// classification, cuts them to 16384 and 10240 bytes and builds the event.
cloud::TovraEvent BuildMaskedToolCallEvent(const classify::Engine* engine, bool mask, LabelMap* labels,
                                           ToolCallContent in, const ToolCallEventBuilder& build);

// Seam for the loss records of this file (the process's drop counter by
// default); tests count them.
void SetClassifyLossHookForTest(void (*hook)(std::string_view reason));

}  // namespace tovra::daemon
