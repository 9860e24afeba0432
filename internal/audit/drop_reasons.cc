#include "internal/audit/drop_reasons.h"

#include "internal/drops/registry.h"

namespace tovra::audit {

const Reasons& DropReasons() {
  static const Reasons r{
      .queue_full = drops::Loss("audit_writer", "queue_full"),
      .writer_closed = drops::Loss("audit_writer", "writer_closed"),
      .row_build_failed = drops::Loss("audit_writer", "row_build_failed"),
      .row_insert_failed = drops::Loss("audit_writer", "row_insert_failed"),
      .batch_failed = drops::Loss("audit_writer", "batch_failed"),
  };
  return r;
}

}  // namespace tovra::audit
