#include "processor/db/AttachmentPool.h"

namespace qv::db {

TLease::TLease(TAttachmentPool& pool, std::unique_ptr<TAttachment> att, std::shared_lock<std::shared_mutex> gate)
    : pool_(&pool), att_(std::move(att)), gate_(std::move(gate)) {}

TLease::~TLease() { Release(); }

void TLease::Release() {
  if (att_) pool_->Return(std::move(att_), broken_);
  if (gate_.owns_lock()) gate_.unlock();
}

TAttachmentPool::TAttachmentPool(std::filesystem::path databaseFile, std::size_t keepOpen)
    : file_(std::move(databaseFile)), keepOpen_(keepOpen) {}

TAttachmentPool::~TAttachmentPool() = default;

TLease TAttachmentPool::Acquire() {
  // Pass the turnstile first: a waiting restore holds it, so new requests queue behind it
  // instead of starving it.
  { std::lock_guard<std::mutex> turn(turnstile_); }
  std::shared_lock<std::shared_mutex> gate(gate_);
  {
    std::lock_guard<std::mutex> lock(idleLock_);
    if (!idle_.empty()) {
      auto att = std::move(idle_.back());
      idle_.pop_back();
      return TLease(*this, std::move(att), std::move(gate));
    }
  }
  auto att = std::make_unique<TAttachment>(TAttachment::Open(file_.string()));
  return TLease(*this, std::move(att), std::move(gate));
}

void TAttachmentPool::Return(std::unique_ptr<TAttachment> att, bool broken) {
  if (broken) return;  // detached by its destructor
  std::lock_guard<std::mutex> lock(idleLock_);
  if (idle_.size() < keepOpen_) idle_.push_back(std::move(att));
}

std::unique_lock<std::shared_mutex> TAttachmentPool::LockExclusive() {
  std::unique_lock<std::shared_mutex> gate;
  {
    std::lock_guard<std::mutex> turn(turnstile_);
    gate = std::unique_lock<std::shared_mutex>(gate_);
  }
  std::vector<std::unique_ptr<TAttachment>> closing;
  {
    std::lock_guard<std::mutex> lock(idleLock_);
    closing.swap(idle_);
  }
  closing.clear();  // detach outside the idle lock
  return gate;
}

}  // namespace qv::db

