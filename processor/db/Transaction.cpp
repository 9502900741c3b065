/*
 * Starts, commits and rolls back one engine transaction on an attachment, and picks its mode
 * through the transaction parameter block each constructor passes. Each constructor stores the
 * started interface in handle_. Commit and Rollback clear handle_ once they have ended the
 * transaction, so Active turns false and the destructor is left only a transaction that was never
 * ended.
 */
#include "processor/db/Transaction.h"

#include <ibase.h>

#include "processor/db/Attachment.h"
#include "processor/db/Firebird.h"

namespace qv::db {

TTransaction::TTransaction(TAttachment& attachment, bool readOnly) : attachment_(attachment) {
  // A snapshot (concurrency) that waits on locks; without the write flag the transaction cannot
  // change data.
  static const unsigned char kReadOnly[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_concurrency, isc_tpb_wait};
  handle_ = Call([&](auto* st) {
    // A zero length and no block leave every setting at the engine's default.
    return readOnly ? attachment_.Handle()->startTransaction(st, sizeof kReadOnly, kReadOnly)
                    : attachment_.Handle()->startTransaction(st, 0, nullptr);
  });
}

TTransaction::TTransaction(TAttachment& attachment, TReadCommitted) : attachment_(attachment) {
  static const unsigned char kReadCommitted[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed,
                                                 isc_tpb_rec_version, isc_tpb_wait};
  handle_ = Call([&](auto* st) { return attachment_.Handle()->startTransaction(st, sizeof kReadCommitted, kReadCommitted); });
}

TTransaction::TTransaction(TAttachment& attachment, TWriteCommitted) : attachment_(attachment) {
  static const unsigned char kWriteCommitted[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                                  isc_tpb_rec_version, isc_tpb_wait};
  handle_ = Call([&](auto* st) { return attachment_.Handle()->startTransaction(st, sizeof kWriteCommitted, kWriteCommitted); });
}

TTransaction::TTransaction(TAttachment& attachment, TLockTimeout wait) : attachment_(attachment) {
  // isc_tpb_lock_timeout is followed by a one-byte length and then the value, so Seconds ranges
  // from 0 to 255.
  const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_concurrency, isc_tpb_wait,
                               isc_tpb_lock_timeout, 1, wait.Seconds};
  handle_ = Call([&](auto* st) { return attachment_.Handle()->startTransaction(st, sizeof tpb, tpb); });
}

TTransaction::~TTransaction() {
  EndQuietly(handle_, [](auto* tra, auto* st) { tra->rollback(st); });
}

void TTransaction::Commit() {
  // When commit throws, handle_ keeps its value, so the transaction stays active and the
  // destructor still rolls it back.
  Call([&](auto* st) { handle_->commit(st); });  // releases the interface on success
  handle_ = nullptr;
}

void TTransaction::Rollback() {
  // handle_ is cleared before the call, so after a failed rollback the destructor does nothing
  // more; the catch releases the interface that the failed rollback kept.
  auto* h = handle_;
  handle_ = nullptr;
  try {
    Call([&](auto* st) { h->rollback(st); });  // releases the interface on success
  } catch (...) {
    h->release();
    throw;
  }
}

}  // namespace qv::db
