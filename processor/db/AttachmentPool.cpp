#include "processor/db/AttachmentPool.h"

#include <sys/stat.h>

#include <system_error>

namespace qv::db {
namespace {

std::optional<TFileId> FileIdOf(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return TFileId{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

}  // namespace

TLease::TLease(TAttachmentPool& pool, std::unique_ptr<TAttachment> att, std::optional<TFileId> file,
               std::shared_lock<std::shared_mutex> gate)
    : pool_(&pool), att_(std::move(att)), file_(file), gate_(std::move(gate)) {
  if (att_) pool_->leased_.fetch_add(1, std::memory_order_relaxed);
}

TLease::~TLease() { Release(); }

TLease& TLease::operator=(TLease&& other) noexcept {
  if (this == &other) return *this;
  Release();
  pool_ = other.pool_;
  att_ = std::move(other.att_);
  file_ = other.file_;
  gate_ = std::move(other.gate_);
  broken_ = other.broken_;
  return *this;
}

void TLease::Release() {
  if (att_) pool_->Return(std::move(att_), file_, broken_);
  if (gate_.owns_lock()) gate_.unlock();
}

TAttachmentPool::TAttachmentPool(std::filesystem::path databaseFile, std::size_t keepOpen)
    : TAttachmentPool(TDatabaseAddress::OfFile(std::move(databaseFile)), keepOpen) {}

TAttachmentPool::TAttachmentPool(TDatabaseAddress address, std::size_t keepOpen)
    : address_(std::move(address)), keepOpen_(keepOpen) {}

bool TAttachmentPool::DatabaseThere() const {
  std::error_code ec;
  return address_.IsServer() || std::filesystem::exists(address_.File, ec);
}

bool TLease::OnServer() const { return pool_->Address().IsServer(); }

// A database on a server always counts as the same one (identity 0/0).
std::optional<TFileId> TAttachmentPool::CurrentFile() const {
  if (address_.IsServer()) return TFileId{};
  return FileIdOf(address_.File);
}

TAttachmentPool::~TAttachmentPool() = default;

TLease TAttachmentPool::Acquire() {
  // Pass the turnstile first: a waiting restore holds it, so new requests queue behind it
  // instead of starving it.
  { std::lock_guard<std::mutex> turn(turnstile_); }
  std::shared_lock<std::shared_mutex> gate(gate_);
  const std::optional<TFileId> file = CurrentFile();
  std::vector<std::unique_ptr<TAttachment>> stale;  // detached after the idle lock is left
  {
    std::lock_guard<std::mutex> lock(idleLock_);
    while (!idle_.empty()) {
      TIdle entry = std::move(idle_.back());
      idle_.pop_back();
      if (file && entry.File == *file) return TLease(*this, std::move(entry.Att), file, std::move(gate));
      stale.push_back(std::move(entry.Att));
    }
  }
  stale.clear();
  auto att = std::make_unique<TAttachment>(Attach());
  return TLease(*this, std::move(att), file, std::move(gate));
}

// A database on a server found shut down (a restore swapping it) is not asked again for a moment:
// the attach attempts of busy instances, one after the other, would keep it open on the server,
// and the restore, which waits until nobody is there, would never get in.
TAttachment TAttachmentPool::Attach() {
  {
    std::lock_guard<std::mutex> lock(pauseLock_);
    if (shutDown_ && std::chrono::steady_clock::now() < shutDownUntil_) throw *shutDown_;
  }
  try {
    return TAttachment::Open(address_);
  } catch (const TDbError& e) {
    if (!address_.IsServer() || !e.IsShutDown()) throw;
    std::lock_guard<std::mutex> lock(pauseLock_);
    shutDown_ = e;
    shutDownUntil_ = std::chrono::steady_clock::now() + kShutDownPause;
    throw;
  }
}

void TAttachmentPool::Return(std::unique_ptr<TAttachment> att, std::optional<TFileId> file, bool broken) {
  leased_.fetch_sub(1, std::memory_order_relaxed);
  if (broken || !file) return;  // detached by its destructor
  std::lock_guard<std::mutex> lock(idleLock_);
  if (idle_.size() < keepOpen_) idle_.push_back(TIdle{std::move(att), *file});
}

void TAttachmentPool::DropIdle() {
  std::vector<TIdle> closing;
  {
    std::lock_guard<std::mutex> lock(idleLock_);
    closing.swap(idle_);
  }
}  // detached here, outside the idle lock

std::unique_lock<std::shared_mutex> TAttachmentPool::LockExclusive() {
  std::unique_lock<std::shared_mutex> gate;
  {
    std::lock_guard<std::mutex> turn(turnstile_);
    gate = std::unique_lock<std::shared_mutex>(gate_);
  }
  std::vector<TIdle> closing;
  {
    std::lock_guard<std::mutex> lock(idleLock_);
    closing.swap(idle_);
  }
  closing.clear();  // detach outside the idle lock
  return gate;
}

}  // namespace qv::db

