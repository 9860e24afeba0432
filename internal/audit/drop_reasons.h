// The drop reasons of the audit writer: every row it accepts or refuses and
// does not write is recorded under one of these (action type "audit_row").
#pragma once

#include "internal/drops/reason.h"

namespace tovra::audit {

inline constexpr std::string_view kDropActionType = "audit_row";

struct Reasons {
  drops::Reason queue_full;      // refused: the write queue was at its bound
  drops::Reason writer_closed;   // refused: queued after Close
  drops::Reason row_build_failed;   // the row's builder failed
  drops::Reason row_insert_failed;  // the row's INSERT failed (its batch was written)
  drops::Reason batch_failed;       // the whole batch could not be committed
};

const Reasons& DropReasons();

}  // namespace tovra::audit
