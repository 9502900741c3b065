/*
 * Looks up a voucher kind by its code with a linear scan.
 */
#include "processor/ops/VoucherKinds.h"

namespace qv::ops {

const TVoucherKind* FindVoucherKind(std::string_view vtype) {
  for (const TVoucherKind* kind : kVoucherKinds) {
    if (kind->Code == vtype) return kind;
  }
  return nullptr;
}

}  // namespace qv::ops
