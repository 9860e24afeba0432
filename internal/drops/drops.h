// Drop accounting: nothing the program loses, withholds, cuts short or leaves
// unanalysed vanishes silently. Every component that gives up on an item
// records it under a reason it declared once at start-up.
//
// Declaring reasons. Declarations never run in static initialisers. A package
// that drops items exposes its reasons through one accessor whose
// function-local static declares them on the first call:
//
//   // hookintent/drop_reasons.h
//   struct Reasons {
//     drops::Reason channel_full;
//     drops::Reason malformed;
//   };
//   const Reasons& DropReasons();
//
//   // hookintent/drop_reasons.cc
//   const Reasons& DropReasons() {
//     static const Reasons r{
//         .channel_full = drops::Loss("hook_intent_channel", "channel_full_new"),
//         .malformed = drops::Analysis("hook_intent", "malformed_json"),
//     };
//     return r;
//   }
//
// The program's one explicit init calls every package's DropReasons() before
// it starts any work, so a conflicting declaration (one layer/name pair with
// two classes, or an empty layer or name) stops the program at start-up with
// its message on standard error. Call sites then record with
//   drops::Record(DropReasons().channel_full, action_type);
// and substitute a run-time name with Reason::Named, after declaring the names
// they may substitute as further names of the reason:
//   drops::Truncation("scanner", "findings_truncated", "window_cut")
//
// Recording. The daemon creates one Counter, installs it with SetDefault and
// starts it; package-level Record and RecordN go to it. See counter.h and
// default.h.
#pragma once

#include "internal/drops/class.h"
#include "internal/drops/counter.h"
#include "internal/drops/default.h"
#include "internal/drops/emitter.h"
#include "internal/drops/reason.h"
#include "internal/drops/registry.h"
