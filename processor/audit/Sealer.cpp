#include "processor/audit/Sealer.h"

#include "processor/audit/AuditChain.h"
#include "processor/audit/ChainKey.h"

namespace qv::audit {

TSealer::TSealer(db::TAttachmentPool& pool, std::function<void(const std::string&)> report)
    : pool_(pool), report_(std::move(report)), thread_([this] { Run(); }) {}

TSealer::~TSealer() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void TSealer::Notify() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    notified_ = true;
  }
  wake_.notify_one();
}

void TSealer::Run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    wake_.wait(hold, [this] { return notified_ || stopping_; });
    // The requests of the next moment join this round: one commit for all of them.
    wake_.wait_for(hold, kGather, [this] { return stopping_; });
    if (stopping_) return;
    notified_ = false;  // what is committed from here on is in the next round
    hold.unlock();
    try {
      db::TLease lease = pool_.Acquire();
      SealPending(*lease, &pool_.Shared<TChainKey>());
    } catch (const std::exception& e) {
      if (report_) report_(std::string("Audit entries not chained yet: ") + e.what());
    }
    hold.lock();
  }
}

}  // namespace qv::audit
