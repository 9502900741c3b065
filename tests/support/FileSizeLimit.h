// TFileSizeLimit: while it lives, no file this process writes may grow beyond a number of bytes.
// A write that crosses the limit is cut short at it and the next one fails with "File too large"
// (EFBIG), the way a full disk or an exhausted quota stops a writer part way. Only for test
// programs that run one test at a time: the limit holds for the whole process.
#pragma once
#include <signal.h>
#include <sys/resource.h>

namespace qv::test {

class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &oldAction_);  // else the signal ends the process
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~TFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::sigaction(SIGXFSZ, &oldAction_, nullptr);
  }
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

 private:
  rlimit old_{};
  struct sigaction oldAction_ {};
};

}  // namespace qv::test
