// The prompt's second page: the steps of a shell command, or the first
// members of a tool input, every value masked and cut; and the local context
// record the daemon attaches to a presentation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/promptsummary/masker.h"
#include "internal/promptsummary/steps.h"

namespace tovra::promptsummary {

struct PresentStep {
  std::string text;
  std::string program;
  bool args_cut = false;
  std::string origin, via;
  std::vector<std::string> writes;
  std::string reads;
  std::vector<std::string> heredoc;
  std::int64_t heredoc_more = 0;
  std::int64_t count = 0;
  bool partial = false;  // not on the wire
  std::int64_t gap_before = 0;
  std::optional<std::array<std::int64_t, 2>> span;
};

struct PresentField {
  std::string key, value;
  bool nested = false, cut = false;
};

struct PresentEnrich {
  std::int64_t v = 1;
  std::string kind;  // "shell" or "tool"
  std::vector<PresentStep> steps;
  std::int64_t steps_more = 0;
  std::string why_plain, not_shown, tool_label;
  std::vector<PresentField> fields;
  std::int64_t fields_more = 0;
};

struct LocalContext {
  std::string agent_says, you_asked, agent_reason;
};
// True for an absent record or one with nothing in it.
bool Empty(const LocalContext* c);

struct RenderedSteps {
  std::vector<PresentStep> steps;
  std::int64_t hidden = 0;  // steps hidden after the last shown one
};

// At most eight steps, always the one holding the needle, each masked,
// sanitised and cut.
RenderedSteps RenderSteps(const StepsResult& r, std::string_view needle, const Masker& masker);
PresentStep RenderStep(const Masker& masker, std::int64_t count, const std::vector<std::string>& words,
                       const std::vector<std::string>& notes, std::string_view via,
                       const std::vector<std::string>& writes, std::string_view stdin_note,
                       const std::vector<std::string>& heredoc);
std::string CodeLine(std::string_view line, std::int64_t width, const Masker& masker);

// The page checks; each takes an absent record.
bool Whole(const PresentEnrich* e);
std::string PageText(const PresentEnrich* e);
bool Page1ShowsAll(const PresentEnrich* e, std::string_view command);
bool StructuralWord(std::string_view word);

std::optional<PresentEnrich> EnrichShell(std::string_view command, const std::vector<std::string>& codes,
                                         std::string_view needle, const Masker& masker);
PresentEnrich EnrichTool(std::string_view tool, std::string_view input, const Masker& masker);
std::string WhyPlain(const std::vector<std::string>& codes, bool functions, bool aliases);
std::string OneLineValue(std::string_view text);

}  // namespace tovra::promptsummary
