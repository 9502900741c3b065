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

struct TDpb {
  Firebird::IXpbBuilder* builder;
  explicit TDpb(const std::string& database) {
    builder = Call([](auto* st) { return Util()->getXpbBuilder(st, Firebird::IXpbBuilder::DPB, nullptr, 0); });
    Call([&](auto* st) {
      builder->insertString(st, isc_dpb_user_name, "SYSDBA");
      builder->insertString(st, isc_dpb_lc_ctype, "UTF8");
      if (!IsRemote(database)) builder->insertString(st, isc_dpb_config, "Providers=Engine12");
    });
  }
  ~TDpb() { builder->dispose(); }
  unsigned Length() { return Call([&](auto* st) { return builder->getBufferLength(st); }); }
  const unsigned char* Buffer() { return Call([&](auto* st) { return builder->getBuffer(st); }); }
};

}  // namespace

TAttachment TAttachment::Open(const std::string& database) {
  TDpb dpb(database);
  auto* provider = Master()->getDispatcher();
  struct Release { Firebird::IProvider* p; ~Release() { p->release(); } } release{provider};
  return TAttachment(Call([&](auto* st) {
    return provider->attachDatabase(st, database.c_str(), dpb.Length(), dpb.Buffer());
  }));
}

TAttachment TAttachment::Create(const std::string& database) {
  TDpb dpb(database);
  Call([&](auto* st) {
    dpb.builder->insertInt(st, isc_dpb_sql_dialect, 3);
    dpb.builder->insertString(st, isc_dpb_set_db_charset, "UTF8");
    dpb.builder->insertInt(st, isc_dpb_page_size, 8192);
  });
  auto* provider = Master()->getDispatcher();
  struct Release { Firebird::IProvider* p; ~Release() { p->release(); } } release{provider};
  return TAttachment(Call([&](auto* st) {
    return provider->createDatabase(st, database.c_str(), dpb.Length(), dpb.Buffer());
  }));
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
  if (!handle_) return;
  Firebird::ThrowStatusWrapper status(Master()->getStatus());
  try {
    handle_->detach(&status);  // releases the interface on success
  } catch (const Firebird::FbException&) {
    handle_->release();  // a broken attachment: let go of it without detaching
  }
  status.dispose();
  handle_ = nullptr;
}

void TAttachment::ExecuteImmediate(const std::string& sql) {
  auto* tra = Call([&](auto* st) { return handle_->startTransaction(st, 0, nullptr); });
  try {
    Call([&](auto* st) { handle_->execute(st, tra, 0, sql.c_str(), SQL_DIALECT_V6, nullptr, nullptr, nullptr, nullptr); });
    Call([&](auto* st) { tra->commit(st); });
  } catch (...) {
    Firebird::ThrowStatusWrapper status(Master()->getStatus());
    try { tra->rollback(&status); } catch (const Firebird::FbException&) { tra->release(); }
    status.dispose();
    throw;
  }
}

}  // namespace qv::db
