// TAuditWatch: keeps the audit chain's head in main.log while the service runs. At activation it
// compares the chain with the head main.log names; then, once per interval (an hour) and at the
// stop, it compares again and writes the current head. A chain that no longer holds the trusted
// head (entries cut off the end, or rewritten) gets a warning in main.log and in the event log,
// and is remembered as an audit-head finding until an administrator acknowledges it
// (TAuditHeadLog::Distrust): meanwhile the trusted head is kept and no head is written.
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "processor/db/AttachmentPool.h"
#include "service/AuditHeadLog.h"

namespace qv {

class TAuditWatch {
 public:
  TAuditWatch(TAuditHeadLog& log, std::shared_ptr<db::TAttachmentPool> pool, std::chrono::seconds interval);
  ~TAuditWatch();  // ends the timer without writing
  TAuditWatch(const TAuditWatch&) = delete;
  TAuditWatch& operator=(const TAuditWatch&) = delete;

  // The comparison at activation, then the timer.
  void Start();
  // Ends the timer, then compares and writes the head once more.
  void Stop();

 private:
  // Compares the chain with the trusted head (a warning when it no longer holds it) and, when
  // write, writes the current head.
  void Look(bool write);
  void Run();
  void EndTimer();

  TAuditHeadLog& log_;
  std::shared_ptr<db::TAttachmentPool> pool_;
  const std::chrono::seconds interval_;
  std::mutex lock_;  // guards stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread timer_;
};

}  // namespace qv
