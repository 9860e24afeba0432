#include "internal/intent/intent/frame.h"

namespace tovra::intent {

std::string_view String(FrameLevel v) {
  switch (v) {
    case FrameLevel::kUserGoal: return "user_goal";
    case FrameLevel::kSessionGoal: return "session_goal";
    case FrameLevel::kTurnStep: return "turn_step";
  }
  return "level_unknown";
}

std::string_view String(Provenance v) {
  switch (v) {
    case Provenance::kUserText: return "user_text";
    case Provenance::kAgentNarration: return "agent_narration";
    case Provenance::kHookDeclaration: return "hook_declaration";
    case Provenance::kToolResult: return "tool_result";
  }
  return "provenance_unknown";
}

std::string_view String(Breadth v) {
  switch (v) {
    case Breadth::kUnbounded: return "unbounded";
    case Breadth::kBroad: return "broad";
    case Breadth::kScoped: return "scoped";
    case Breadth::kExact: return "exact";
  }
  return "breadth_unknown";
}

std::string_view String(ReferentKind v) {
  switch (v) {
    case ReferentKind::kFile: return "file";
    case ReferentKind::kHost: return "host";
    case ReferentKind::kOther: return "other";
  }
  return "kind_unknown";
}

std::string SensitivityClassToken(std::string_view cls) { return "class:" + std::string(cls); }

bool SensitivityClassFromToken(std::string_view token, std::string* cls) {
  if (!token.starts_with("class:")) {
    if (cls != nullptr) cls->clear();
    return false;
  }
  if (cls != nullptr) *cls = std::string(token.substr(6));
  return true;
}

}  // namespace tovra::intent
