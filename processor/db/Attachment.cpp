#include "processor/db/Attachment.h"

#include <ibase.h>

#include <utility>

#include "processor/db/Firebird.h"

namespace qv::db {
namespace {

// A local path is opened by the embedded engine only, so it never tries the network.
bool IsRemote(const std::string& name) {
  const auto colon = name.find(':');
  return colon != std::string::npos && colon > 1 && name.find('/') > colon;
}

// The attachment's parameters: the user (SYSDBA without password for a local file), UTF8, and the
// engine provider only for a local file.
THandle<Firebird::IXpbBuilder> Parameters(const TDatabaseAddress& address) {
  THandle<Firebird::IXpbBuilder> dpb(
      Call([](auto* st) { return Util()->getXpbBuilder(st, Firebird::IXpbBuilder::DPB, nullptr, 0); }));
  Call([&](auto* st) {
    dpb->insertString(st, isc_dpb_user_name, address.IsServer() ? address.User.c_str() : "SYSDBA");
    if (address.IsServer()) dpb->insertString(st, isc_dpb_password, address.Password.c_str());
    dpb->insertString(st, isc_dpb_lc_ctype, "UTF8");
    if (!address.IsServer() && !IsRemote(address.Name())) {
      dpb->insertString(st, isc_dpb_config, "Providers=Engine12");
    }
  });
  return dpb;
}

}  // namespace

TAttachment TAttachment::Open(const std::string& database) { return Open(TDatabaseAddress::OfFile(database)); }

TAttachment TAttachment::Open(const TDatabaseAddress& address) {
  const auto dpb = Parameters(address);
  const std::string name = address.Name();
  const THandle<Firebird::IProvider> provider(Master()->getDispatcher());
  TAttachment attachment(Call([&](auto* st) {
    return provider->attachDatabase(st, name.c_str(), dpb->getBufferLength(st), dpb->getBuffer(st));
  }));
  attachment.MarkOwn();
  return attachment;
}

// The mark the outside-change triggers know the service's own writes by
// (processor/audit/OutsideChanges.h): a context variable of the attachment, set once.
void TAttachment::MarkOwn() {
  ExecuteImmediate("execute block as declare set_ integer; begin set_ = rdb$set_context('USER_SESSION', 'QV_SERVICE', '1'); end");
}

TAttachment TAttachment::Create(const std::string& database) {
  const auto dpb = Parameters(TDatabaseAddress::OfFile(database));
  Call([&](auto* st) {
    dpb->insertInt(st, isc_dpb_sql_dialect, 3);
    dpb->insertString(st, isc_dpb_set_db_charset, "UTF8");
    dpb->insertInt(st, isc_dpb_page_size, 8192);
  });
  const THandle<Firebird::IProvider> provider(Master()->getDispatcher());
  TAttachment attachment(Call([&](auto* st) {
    return provider->createDatabase(st, database.c_str(), dpb->getBufferLength(st), dpb->getBuffer(st));
  }));
  attachment.MarkOwn();
  return attachment;
}

TAttachment::TAttachment(TAttachment&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

TAttachment& TAttachment::operator=(TAttachment&& other) noexcept {
  if (this != &other) {
    Detach();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

TAttachment::~TAttachment() { Detach(); }

void TAttachment::Detach() {
  // detach() releases the interface on success; a broken attachment is let go of without it.
  EndQuietly(std::exchange(handle_, nullptr), [](auto* att, auto* st) { att->detach(st); });
}

void TAttachment::Drop() {
  Call([&](auto* st) { handle_->dropDatabase(st); });
  handle_ = nullptr;  // dropDatabase released the interface
}

void TAttachment::ExecuteImmediate(const std::string& sql) {
  auto* tra = Call([&](auto* st) { return handle_->startTransaction(st, 0, nullptr); });
  try {
    Call([&](auto* st) { handle_->execute(st, tra, 0, sql.c_str(), SQL_DIALECT_V6, nullptr, nullptr, nullptr, nullptr); });
    Call([&](auto* st) { tra->commit(st); });
  } catch (...) {
    EndQuietly(tra, [](auto* t, auto* st) { t->rollback(st); });
    throw;
  }
}

}  // namespace qv::db
