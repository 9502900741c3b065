// The limits the service sets to the work it takes on: the job queues (bound, deadline, a job whose
// client has gone), the budget of request bytes, and the throttle of logins per client address
// (driven here by an explicit clock, so every step is exact), which also tells which addresses
// gave wrong logins lately.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "service/ByteBudget.h"
#include "service/JobQueue.h"
#include "service/LoginThrottle.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// A job queue with one thread, kept busy until Release().
class TBusyQueue {
 public:
  explicit TBusyQueue(std::size_t bound) : queue(1, bound) {
    std::promise<void> started;
    EXPECT_TRUE(queue.Push({[&started, this] {
      started.set_value();
      release_.get_future().wait();
    }}));
    started.get_future().wait();
  }
  ~TBusyQueue() { Release(); }
  void Release() {
    if (!released_.exchange(true)) release_.set_value();
  }
  TJobQueue queue;

 private:
  std::promise<void> release_;
  std::atomic<bool> released_{false};
};

struct TCounts {
  std::atomic<int> Ran{0};
  std::atomic<int> Dropped{0};
  TJobQueue::TJob Job(TJobQueue::TClock::time_point deadline = TJobQueue::TClock::time_point::max(),
                      std::function<bool()> wanted = {}) {
    return {[this] { ++Ran; }, [this] { ++Dropped; }, deadline, std::move(wanted)};
  }
};

TEST(JobQueue, RefusesPastItsBoundAndRunsWhatItTook) {
  TCounts counts;
  {
    TBusyQueue busy(2);
    EXPECT_TRUE(busy.queue.Push(counts.Job()));
    EXPECT_TRUE(busy.queue.Push(counts.Job()));
    EXPECT_FALSE(busy.queue.Push(counts.Job()));
    EXPECT_EQ(busy.queue.Waiting(), 2u);
    busy.Release();
    std::promise<void> last;
    while (!busy.queue.Push({[&last] { last.set_value(); }})) std::this_thread::yield();
    last.get_future().wait();
  }
  EXPECT_EQ(counts.Ran, 2);
  EXPECT_EQ(counts.Dropped, 0);
}

TEST(JobQueue, DropsJobsPastTheirDeadlineOrNoLongerWanted) {
  TCounts counts;
  TBusyQueue busy(8);
  ASSERT_TRUE(busy.queue.Push(counts.Job(TJobQueue::TClock::now() - 1ms)));
  ASSERT_TRUE(busy.queue.Push(counts.Job(TJobQueue::TClock::time_point::max(), [] { return false; })));
  ASSERT_TRUE(busy.queue.Push(counts.Job(TJobQueue::TClock::time_point::max(), [] { return true; })));
  std::promise<void> done;
  ASSERT_TRUE(busy.queue.Push({[&done] { done.set_value(); }}));
  busy.Release();
  done.get_future().wait();
  EXPECT_EQ(counts.Ran, 1);
  EXPECT_EQ(counts.Dropped, 2);
}

TEST(JobQueue, StoppingDropsTheWaitingJobs) {
  TCounts counts;
  TBusyQueue busy(8);
  ASSERT_TRUE(busy.queue.Push(counts.Job()));
  std::thread stopper([&] { busy.queue.Stop(); });
  while (counts.Dropped == 0) std::this_thread::yield();  // dropped before the running job ends
  busy.Release();
  stopper.join();
  EXPECT_EQ(counts.Ran, 0);
  EXPECT_FALSE(busy.queue.Push(counts.Job()));
}

TEST(ByteBudget, ChargesUpToItsLimitAndGetsThemBack) {
  auto budget = std::make_shared<TByteBudget>(100);
  auto first = budget->Take(60);
  ASSERT_TRUE(first);
  EXPECT_FALSE(budget->Take(50));
  auto second = budget->Take(40);
  ASSERT_TRUE(second);
  EXPECT_FALSE(budget->Take(0));  // spent: not even a request without a body
  EXPECT_FALSE(second->GrowTo(41));
  EXPECT_EQ(second->Bytes(), 40u);
  first.reset();
  EXPECT_TRUE(second->GrowTo(90));
  EXPECT_EQ(budget->InFlight(), 90u);
  second.reset();
  EXPECT_EQ(budget->InFlight(), 0u);
  EXPECT_FALSE(budget->Take(101));
}

TEST(LoginThrottle, BoundsLoginsUnderWayPerAddress) {
  TLoginThrottle throttle;
  const auto t0 = TLoginThrottle::TClock::now();
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(throttle.Admit("10.0.0.1", t0)) << i;
  EXPECT_FALSE(throttle.Admit("10.0.0.1", t0));
  EXPECT_TRUE(throttle.Admit("10.0.0.2", t0));  // another address is its own business
  throttle.Succeeded("10.0.0.1", t0);         // a login that was not wrong gives its token back
  EXPECT_TRUE(throttle.Admit("10.0.0.1", t0));
  EXPECT_FALSE(throttle.Holding("10.0.0.1", t0));
  EXPECT_FALSE(throttle.Doubtful("10.0.0.1", t0));  // many logins, none wrong
}

TEST(LoginThrottle, WrongLoginsHoldTheAddressBackLongerEachTime) {
  TLoginThrottle throttle;
  const std::string a = "10.0.0.1";
  const auto t0 = TLoginThrottle::TClock::now();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(throttle.Admit(a, t0));
    throttle.Failed(a, t0);
  }
  EXPECT_TRUE(throttle.Holding(a, t0));
  EXPECT_TRUE(throttle.Doubtful(a, t0));
  EXPECT_FALSE(throttle.Doubtful("10.0.0.2", t0));
  EXPECT_FALSE(throttle.Admit(a, t0 + 999ms));  // held for one second
  const auto t1 = t0 + 1s;                       // two tokens back: two more guesses
  ASSERT_TRUE(throttle.Admit(a, t1));
  throttle.Failed(a, t1);
  ASSERT_TRUE(throttle.Admit(a, t1));
  throttle.Failed(a, t1);
  EXPECT_FALSE(throttle.Admit(a, t1 + 1500ms));  // now held for two seconds, tokens or not
  EXPECT_TRUE(throttle.Admit(a, t1 + 2s));
  // Quiet until the bucket is full again: forgiven, the next run dry holds one second again.
  const auto t2 = t1 + 60s;
  EXPECT_FALSE(throttle.Doubtful(a, t2));  // a minute without a wrong login
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(throttle.Admit(a, t2));
    throttle.Failed(a, t2);
  }
  EXPECT_FALSE(throttle.Admit(a, t2 + 999ms));
  EXPECT_TRUE(throttle.Admit(a, t2 + 1s));
}

// An IPv6 site picks any of its /64's addresses at will: the throttle counts the network, so
// wrong logins from ever new addresses in it run one bucket dry. An IPv4-mapped address is its
// IPv4 address.
TEST(LoginThrottle, CountsIPv6ByItsSlash64AndMappedAddressesAsIPv4) {
  struct Case {
    const char* Address;
    const char* CountedAs;
  } cases[] = {{"10.0.0.1", "10.0.0.1"},
               {"::ffff:10.0.0.1", "10.0.0.1"},
               {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
               {"2001:DB8:1:2::1", "2001:db8:1:2::/64"},
               {"::1", "::/64"},
               {"not an address", "not an address"}};
  for (const Case& c : cases) EXPECT_EQ(TLoginThrottle::CountedAs(c.Address), c.CountedAs) << c.Address;

  TLoginThrottle throttle;
  const auto t0 = TLoginThrottle::TClock::now();
  for (int i = 0; i < 20; ++i) {
    const std::string a = "2001:db8:1:2::" + std::to_string(i + 1);
    ASSERT_TRUE(throttle.Admit(a, t0)) << i;
    throttle.Failed(a, t0);
  }
  EXPECT_FALSE(throttle.Admit("2001:db8:1:2:ffff::99", t0));
  EXPECT_TRUE(throttle.Holding("2001:db8:1:2::77", t0));
  EXPECT_TRUE(throttle.Admit("2001:db8:1:3::1", t0));  // the next /64 is another site
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(throttle.Admit("10.0.0.9", t0)) << i;
  EXPECT_FALSE(throttle.Admit("::ffff:10.0.0.9", t0));
}

}  // namespace
}  // namespace qv
