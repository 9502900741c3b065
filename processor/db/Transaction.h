// TTransaction: one transaction on an attachment (RAII: rolled back at destruction unless it was
// committed). Started with the engine's default settings (concurrency, wait, read-write), or as a
// read-only snapshot, which starts and ends without a disk write, or as a read-only look at
// everything committed so far (read committed), for a reader that must not see an old snapshot,
// or as a read-write snapshot whose waits for another transaction's locks end after a time, or as
// a read-write read-committed one, whose statement that lost a row to a writer that committed
// meanwhile can be run again in the same transaction and then takes the row (keeping the rows
// its earlier statements took).
#pragma once

namespace Firebird { class ITransaction; }

namespace qv::db {

class TAttachment;

struct TReadCommitted {};
struct TWriteCommitted {};
struct TLockTimeout {
  unsigned char Seconds;
};

class TTransaction {
 public:
  explicit TTransaction(TAttachment& attachment, bool readOnly = false);
  TTransaction(TAttachment& attachment, TReadCommitted);
  TTransaction(TAttachment& attachment, TWriteCommitted);
  TTransaction(TAttachment& attachment, TLockTimeout wait);
  TTransaction(const TTransaction&) = delete;
  TTransaction& operator=(const TTransaction&) = delete;
  ~TTransaction();

  void Commit();
  void Rollback();
  bool Active() const { return handle_ != nullptr; }
  Firebird::ITransaction* Handle() const { return handle_; }
  TAttachment& Attachment() const { return attachment_; }

 private:
  TAttachment& attachment_;
  Firebird::ITransaction* handle_ = nullptr;
};

}  // namespace qv::db
