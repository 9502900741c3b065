// Hostile clients against a real server in this process (real TLS on loopback, a real demo
// database): clients that trickle bytes, TLS handshakes left half open, ten thousand connections
// opened and dropped, oversize bodies and headers, garbage on the management port. Throughout,
// a legitimate client keeps getting correct answers; afterwards the open-connection count is 0
// again and the process's descriptors and memory return near where they were.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/DatabaseFixture.h"
#include "tests/support/ServerFixture.h"

using namespace qv;
using namespace qv::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNotAuthorized = "<ErrorReply><isSuccess>0</isSuccess><error>Not Authorized</error></ErrorReply>";
constexpr int kTimeoutSeconds = 2;
constexpr std::size_t kMaxBody = 64 * 1024;
constexpr std::size_t kMemorySlackKiB = 64 * 1024;
// A sanitizer keeps freed memory in quarantine and maps shadow memory of its own, so the resident
// size says nothing about the service's memory there; only the other checks apply.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeMeaningful = false;
#else
constexpr bool kResidentSizeMeaningful = true;
#endif
constexpr std::size_t kDescriptorSlack = 8;

// --- The process's resources ---

std::size_t DescriptorCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::size_t RssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// Samples the resident size while a phase runs.
class TPeakRss {
 public:
  TPeakRss() : thread_([this] {
      while (!stop_) {
        peak_ = std::max<std::size_t>(peak_, RssKiB());
        std::this_thread::sleep_for(20ms);
      }
    }) {}
  ~TPeakRss() { Stop(); }
  std::size_t Stop() {
    if (!stop_.exchange(true)) thread_.join();
    return peak_ = std::max<std::size_t>(peak_, RssKiB());
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> peak_{0};
  std::thread thread_;
};

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// --- Raw client pieces ---

// The first flight of a TLS client, as bytes (made with memory BIOs, nothing sent).
const std::string& ClientHello() {
  static const std::string hello = [] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl);
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    std::string bytes(data, static_cast<std::size_t>(n));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return bytes;
  }();
  return hello;
}

// A connection closed with a reset instead of the orderly end: no TIME_WAIT is left behind.
void Abort(TSocket& socket) {
  linger l{1, 0};
  ::setsockopt(socket.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  socket.Close();
}

// Whether the peer has closed the connection (read end or reset), waiting up to waitMs.
bool PeerClosed(int fd, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return false;
  char buf[4096];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Sends one request on its own TLS connection and reads the whole answer; the request bytes are
// given raw, so they can be anything.
THttpResult RawHttps(int port, const std::string& bytes) {
  try {
    TTlsConnection c(port);
    if (!c.Handshake()) return {};
    c.Send(bytes);  // the server may answer and close before everything is sent
    return ParseResponse(c.ReadAll());
  } catch (const std::exception&) {
    return {};
  }
}

// --- The legitimate client ---

// Asks "/" (the fixed refusal) again and again and logs in now and then, counting every answer
// that is not the right one.
class TLegitimateClient {
 public:
  TLegitimateClient(TServerFixture& server) : server_(server), thread_([this] { Run(); }) {}
  ~TLegitimateClient() { Stop(); }
  void Stop() {
    if (!stop_.exchange(true)) thread_.join();
  }
  int Good() const { return good_; }
  std::vector<std::string> Failures() {
    std::lock_guard<std::mutex> hold(lock_);
    return failures_;
  }

 private:
  void Run() {
    for (int i = 0; !stop_; ++i) {
      Check(i % 10 == 0 ? LoginProblem() : RefusalProblem(), i);
      std::this_thread::sleep_for(20ms);
    }
  }
  static std::string Problem(const char* what, const THttpResult& r) {
    return std::string(what) + " answered " + std::to_string(r.Status) + ": " + r.Body.substr(0, 200);
  }
  // "" when the answer was right.
  std::string RefusalProblem() {
    const auto r = server_.Post("/", "<r></r>");
    return r.Status == 200 && r.Body == kNotAuthorized ? "" : Problem("/", r);
  }
  std::string LoginProblem() {
    const auto r = server_.Post("/Login", std::string("<r><user>") + kAdminUser + "</user><password>" + kAdminPassword +
                                              "</password></r>");
    if (r.Status != 200 || r.Body.find("<isSuccess>1</isSuccess>") == std::string::npos) return Problem("/Login", r);
    const auto start = r.Body.find("<sessionid>") + 11;
    const std::string session = r.Body.substr(start, r.Body.find("</sessionid>") - start);
    const auto options = server_.Post("/GetOptions", "<r><sessionid>" + session + "</sessionid></r>");
    const bool ok = options.Status == 200 && options.Body.find("<isSuccess>1</isSuccess>") != std::string::npos;
    return ok ? "" : Problem("/GetOptions", options);
  }
  void Check(const std::string& problem, int i) {
    if (problem.empty()) {
      ++good_;
      return;
    }
    std::lock_guard<std::mutex> hold(lock_);
    failures_.push_back("request " + std::to_string(i) + ": " + problem);
  }

  TServerFixture& server_;
  std::atomic<bool> stop_{false};
  std::atomic<int> good_{0};
  std::mutex lock_;
  std::vector<std::string> failures_;
  std::thread thread_;
};

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    server_.Server().SetConnectionTimeout(kTimeoutSeconds);
    server_.Server().SetMaxRequestBytes(kMaxBody);
    server_.Start();
    // One login and the client's own TLS state first, so the idle figures are the steady ones.
    TLegitimateClient warmUp(server_);
    ASSERT_TRUE(WaitFor([&] { return warmUp.Good() >= 12; }, 60s));
    warmUp.Stop();
    for (const auto& f : warmUp.Failures()) ADD_FAILURE() << f;
    ASSERT_TRUE(warmUp.Failures().empty());
    descriptorsBefore_ = DescriptorCount();
    idleRss_ = RssKiB();
  }

  int Port() { return server_.AppPort(); }

  // The hostile phase is over: every connection closes, the legitimate client had only right
  // answers, descriptors and memory come back. Prints the figures under the given title.
  void ExpectSettled(TLegitimateClient& legit, std::size_t peakRss, const std::string& title, int connections) {
    legit.Stop();
    EXPECT_GT(legit.Good(), 0);
    for (const auto& f : legit.Failures()) ADD_FAILURE() << "the legitimate client got a wrong answer: " << f;
    EXPECT_TRUE(WaitFor([&] { return server_.Server().OpenConnectionCount() == 0; }, 30s))
        << server_.Server().OpenConnectionCount() << " connections stay open";
    const auto status = server_.Manage(std::string("USERSSTATUS ") + TServerFixture::kPassword);
    EXPECT_EQ(status, std::vector<std::string>{"200 0"});
    std::size_t descriptorsAfter = 0;
    WaitFor([&] { return (descriptorsAfter = DescriptorCount()) <= descriptorsBefore_ + kDescriptorSlack; }, 10s);
    const std::size_t settledRss = RssKiB();
    std::cout << title << ": " << connections << " connections, legitimate answers " << legit.Good()
              << ", RSS idle " << idleRss_ / 1024 << " MiB, peak " << peakRss / 1024 << " MiB, settled "
              << settledRss / 1024 << " MiB, descriptors before " << descriptorsBefore_ << ", after "
              << descriptorsAfter << std::endl;
    EXPECT_LE(descriptorsAfter, descriptorsBefore_ + kDescriptorSlack);
    if (kResidentSizeMeaningful) {
      EXPECT_LT(settledRss, idleRss_ + kMemorySlackKiB);
    }
  }

  TProgramFolder folder_{true};
  TServerFixture server_{folder_.Home()};
  std::size_t descriptorsBefore_ = 0;
  std::size_t idleRss_ = 0;
};

// How a slow client trickles: what it sends at once, then the bytes it sends one at a time.
struct TTrickle {
  const char* Name;
  bool Tls;  // handshake first, then everything inside TLS
  std::string AtOnce;
  std::string Trickled;
};

}  // namespace

TEST_F(HostileClients, SlowClientsAreCutOffAtTheTimeout) {
  const std::string header = "POST /Login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                             "application/x-www-form-urlencoded\r\nContent-Length: 400\r\n\r\n";
  const TTrickle kinds[] = {
      {"handshake byte by byte", false, "", ClientHello()},
      {"request header byte by byte", true, "", header},
      {"body byte by byte", true, header, std::string(400, 'x')},
  };
  constexpr int kPerKind = 12;
  TPeakRss peak;
  TLegitimateClient legit(server_);

  std::atomic<int> cutOff{0};
  std::mutex lock;
  std::vector<std::string> survivors;
  std::vector<std::thread> clients;
  for (const TTrickle& kind : kinds) {
    for (int i = 0; i < kPerKind; ++i) {
      clients.emplace_back([&, kind] {
        try {
          TTlsConnection c(Port());
          if (kind.Tls && !c.Handshake()) throw std::runtime_error("handshake failed");
          if (!kind.AtOnce.empty() && !c.Send(kind.AtOnce)) throw std::runtime_error("cannot send");
          const auto end = std::chrono::steady_clock::now() + 20s;
          std::size_t at = 0;
          while (std::chrono::steady_clock::now() < end) {
            if (PeerClosed(c.Socket().Fd(), 250)) {
              ++cutOff;
              return;
            }
            const std::string byte = kind.Trickled.substr(at++ % kind.Trickled.size(), 1);
            if (kind.Tls ? !c.Send(byte) : (::send(c.Socket().Fd(), byte.data(), 1, MSG_NOSIGNAL) != 1)) {
              ++cutOff;  // the server is gone: its reset ends the send
              return;
            }
          }
          std::lock_guard<std::mutex> hold(lock);
          survivors.push_back(kind.Name);
        } catch (const std::exception& e) {
          std::lock_guard<std::mutex> hold(lock);
          survivors.push_back(std::string(kind.Name) + ": " + e.what());
        }
      });
    }
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(cutOff.load(), static_cast<int>(std::size(kinds)) * kPerKind);
  for (const auto& s : survivors) ADD_FAILURE() << "a slow client was not cut off: " << s;
  ExpectSettled(legit, peak.Stop(), "slow clients", static_cast<int>(clients.size()));
}

TEST_F(HostileClients, HalfOpenHandshakesAreDroppedWhileOthersAreServed) {
  constexpr int kEach = 100;
  TPeakRss peak;
  std::vector<TSocket> silent;
  std::vector<TSocket> partial;
  for (int i = 0; i < kEach; ++i) {
    silent.emplace_back("127.0.0.1", Port());
    partial.emplace_back("127.0.0.1", Port());
    partial.back().SendAll(ClientHello().substr(0, ClientHello().size() / 2));
  }
  // All of them are held open now; the service still answers others at once.
  TLegitimateClient legit(server_);
  EXPECT_TRUE(WaitFor([&] { return legit.Good() >= 5; }, 60s));
  EXPECT_GE(server_.Server().OpenConnectionCount(), 1u);

  int dropped = 0;
  for (auto* group : {&silent, &partial}) {
    for (TSocket& s : *group) dropped += s.WaitClosed(20000);
  }
  EXPECT_EQ(dropped, 2 * kEach) << "half-open handshakes outlived the time-out";
  silent.clear();
  partial.clear();
  ExpectSettled(legit, peak.Stop(), "half-open handshakes", 2 * kEach);
}

TEST_F(HostileClients, TenThousandConnectionsOpenedAndDropped) {
  constexpr int kConnections = 10000;
  constexpr int kThreads = 4;
  enum TDrop { Close, Reset, HelloThenClose, HandshakeThenReset, kDrops };
  TPeakRss peak;
  TLegitimateClient legit(server_);

  std::atomic<int> next{0};
  std::atomic<int> failedConnects{0};
  std::atomic<int> handshakes{0};
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < kConnections; i = next++) {
        try {
          switch (static_cast<TDrop>(i % kDrops)) {
            case Close: {
              TSocket s("127.0.0.1", Port());
              break;
            }
            case Reset: {
              TSocket s("127.0.0.1", Port());
              Abort(s);
              break;
            }
            case HelloThenClose: {
              TSocket s("127.0.0.1", Port());
              s.SendAll(ClientHello());
              break;
            }
            case HandshakeThenReset: {
              TTlsConnection c(Port());
              handshakes += c.Handshake();
              Abort(c.Socket());
              break;
            }
            default:
              break;
          }
        } catch (const std::exception&) {
          ++failedConnects;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << kConnections << " connections opened and dropped in " << seconds << " s, " << handshakes
            << " full handshakes, " << failedConnects << " refused" << std::endl;
  EXPECT_EQ(failedConnects.load(), 0);
  EXPECT_EQ(handshakes.load(), kConnections / kDrops);
  ExpectSettled(legit, peak.Stop(), "opened and dropped", kConnections);
}

TEST_F(HostileClients, OversizeBodiesAndHeadersAreRefused) {
  TPeakRss peak;
  TLegitimateClient legit(server_);
  auto head = [](const std::string& extra) {
    return "POST /Login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" + extra;
  };
  std::string manyFields;
  for (int i = 0; i < 10000; ++i) manyFields += "X-F" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* Name;
    std::string Bytes;
  } cases[] = {
      {"announced body beyond the limit", head("Content-Length: 1048576\r\n\r\n")},
      {"body beyond the limit, sent whole",
       head("Content-Length: " + std::to_string(kMaxBody + 1) + "\r\n\r\n") + std::string(kMaxBody + 1, 'x')},
      {"chunked body beyond the limit",
       head("Transfer-Encoding: chunked\r\n\r\n") + [] {
         std::string chunks;
         for (int i = 0; i < 80; ++i) chunks += "400\r\n" + std::string(1024, 'y') + "\r\n";
         return chunks + "0\r\n\r\n";
       }()},
      {"content length beyond any number", head("Content-Length: 99999999999999999999999\r\n\r\n")},
      {"negative content length", head("Content-Length: -5\r\n\r\n")},
      {"one header line of 256 KiB", head("X-Big: " + std::string(256 * 1024, 'h') + "\r\nContent-Length: 0\r\n\r\n")},
      {"ten thousand header fields", head(manyFields + "Content-Length: 0\r\n\r\n")},
      {"a request line of 256 KiB", "GET /" + std::string(256 * 1024, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"no end of header", head("X-Endless: " + std::string(32 * 1024, 'e'))},
  };
  for (const Case& c : cases) {
    const THttpResult r = RawHttps(Port(), c.Bytes);
    std::cout << c.Name << ": " << (r.Status ? "status " + std::to_string(r.Status) : std::string("closed unanswered"))
              << std::endl;
    EXPECT_TRUE(r.Status == 0 || r.Status == 400 || r.Status == 413 || r.Status == 431)
        << c.Name << ": " << r.Status << " " << r.Body.substr(0, 200);
  }
  // A body of exactly the limit still reaches the service (an empty login reply: no such document).
  const THttpResult atLimit = RawHttps(Port(), head("Content-Length: " + std::to_string(kMaxBody) + "\r\n\r\n") +
                                                   std::string(kMaxBody, 'z'));
  EXPECT_EQ(atLimit.Status, 200);
  EXPECT_EQ(atLimit.Body, "");

  // The same at once from many clients.
  std::vector<std::thread> crowd;
  for (int i = 0; i < 32; ++i) crowd.emplace_back([&, i] { RawHttps(Port(), cases[i % std::size(cases)].Bytes); });
  for (auto& t : crowd) t.join();
  ExpectSettled(legit, peak.Stop(), "oversize requests", static_cast<int>(std::size(cases)) + 33);
}

TEST_F(HostileClients, ManagementPortSurvivesGarbage) {
  const int port = server_.ManagementPort();
  const std::string status = std::string("USERSSTATUS ") + TServerFixture::kPassword;
  TPeakRss peak;
  TLegitimateClient legit(server_);
  std::mt19937 rng(7);

  // Binary junk, line ends included at random: every line gets an answer, the connection lives on.
  {
    TLineClient c(port);
    EXPECT_EQ(c.ReadReply(), std::vector<std::string>{"200 Welcome"});
    std::string junk(64 * 1024, '\0');
    for (char& b : junk) b = static_cast<char>(rng());
    c.SendRaw(junk + "\r\n");
    c.SendLine(status);
    // Read answers until ours to the real command comes.
    bool answered = false;
    for (int i = 0; i < 100000 && !answered; ++i) answered = c.ReadLine().rfind("200 ", 0) == 0;
    EXPECT_TRUE(answered);
  }
  // A line far beyond any command: refused and closed.
  {
    TLineClient c(port);
    c.ReadReply();
    try {
      c.SendRaw(std::string(1024 * 1024, 'A'));
    } catch (const std::exception&) {
      // the server may close before everything is sent
    }
    EXPECT_TRUE(c.WaitClosed(20000));
  }
  // A command without a line end is never run; the silent connection is dropped at the time-out.
  {
    TLineClient c(port);
    c.ReadReply();
    c.SendRaw(status);
    EXPECT_TRUE(c.WaitClosed(20000));
  }
  // A bare LF ends a line; lines sent together are answered in order; wrong passwords are refused.
  {
    TLineClient c(port);
    c.ReadReply();
    c.SendRaw(status + "\n");
    EXPECT_EQ(c.ReadReply().front().substr(0, 4), "200 ");
    std::string burst;
    for (int i = 0; i < 500; ++i) burst += (i % 2 ? "USERSSTATUS wrong\r\n" : "\x01\x02\xff\r\n");
    c.SendRaw(burst);
    for (int i = 0; i < 500; ++i) {
      const auto reply = c.ReadReply();
      EXPECT_EQ(reply.back().substr(0, 4), i % 2 ? "201 " : "400 ") << i;
    }
  }
  // Many garbage connections at once, each dropped mid-line.
  std::vector<std::thread> crowd;
  for (int i = 0; i < 50; ++i) {
    crowd.emplace_back([&, i] {
      try {
        TSocket s("127.0.0.1", port);
        s.SendAll(std::string(1000 + i * 100, static_cast<char>(i)));
        if (i % 2) Abort(s);
      } catch (const std::exception&) {
      }
    });
  }
  for (auto& t : crowd) t.join();
  const auto after = ManagementCommand(port, status);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].substr(0, 4), "200 ");
  ExpectSettled(legit, peak.Stop(), "management garbage", 54);
}
