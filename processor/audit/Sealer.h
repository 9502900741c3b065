// TSealer: chains the pending audit entries of the pool's database on a thread of its own, soon
// after requests have committed them (SealPending in AuditChain.h), so no request waits for the
// chain. Notify() only wakes it; the round starts a moment later (kGather), so a burst of
// requests is chained in a few batches, each one transaction: the sealer's commits, not its
// entries, are what it costs the disk.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "processor/db/AttachmentPool.h"

namespace qv::audit {

class TSealer {
 public:
  static constexpr std::chrono::milliseconds kGather{50};

  // report: where a failed round is told (the next notice tries again). The pool outlives the sealer.
  TSealer(db::TAttachmentPool& pool, std::function<void(const std::string&)> report);
  ~TSealer();  // ends the thread; what is still pending is chained by the next reader or start
  TSealer(const TSealer&) = delete;
  TSealer& operator=(const TSealer&) = delete;

  // Entries were committed: chain them soon. Returns at once.
  void Notify();

 private:
  void Run();

  db::TAttachmentPool& pool_;
  std::function<void(const std::string&)> report_;
  std::mutex lock_;  // guards the two flags
  std::condition_variable wake_;
  bool notified_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qv::audit
