// Hostile clients against a real server in this process (real TLS on loopback, a real demo
// database): clients that trickle bytes, TLS handshakes left half open, ten thousand connections
// opened and dropped, oversize bodies and headers, garbage on the management port, a flood of
// wrong logins from connections that leave without the answer. Throughout, a legitimate client
// keeps getting correct answers; afterwards the open-connection count is 0 again and the
// process's descriptors and memory return near where they were. Then documents nested far too
// deep, many big bodies without a session (against the real service program, whose resident size
// is measured), and the limits: the connection cap, the byte budget and the TLS suites.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <malloc.h>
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

#include "platform/InstallSettings.h"
#include "processor/Passwords.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/ServiceProcess.h"

using namespace qv;
using namespace qv::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNotAuthorized = "<ErrorReply><isSuccess>0</isSuccess><error>Not Authorized</error></ErrorReply>";
constexpr int kTimeoutSeconds = 2;
constexpr std::size_t kMaxBody = 64 * 1024;
constexpr std::size_t kMemorySlackKiB = 64 * 1024;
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

// --- Clients that must keep getting right answers ---

// Sends one request after the other on a thread of its own, each on a new connection, and counts
// the answers that were right; request(i) makes the i-th request and returns "" when its answer
// was right, else what was wrong with it.
class TCheckedClient {
 public:
  explicit TCheckedClient(std::function<std::string(int)> request)
      : request_(std::move(request)), thread_([this] { Run(); }) {}
  ~TCheckedClient() { Stop(); }
  void Stop() {
    if (!stop_.exchange(true)) thread_.join();
  }
  int Good() const { return good_; }
  std::vector<std::string> Failures() {
    std::lock_guard<std::mutex> hold(lock_);
    return failures_;
  }
  // The median time of the answers from the first-th on, in milliseconds.
  double MedianMs(std::size_t first = 0) {
    std::lock_guard<std::mutex> hold(lock_);
    if (first >= ms_.size()) return 0;
    std::vector<double> ms(ms_.begin() + static_cast<std::ptrdiff_t>(first), ms_.end());
    std::nth_element(ms.begin(), ms.begin() + static_cast<std::ptrdiff_t>(ms.size() / 2), ms.end());
    return ms[ms.size() / 2];
  }
  std::size_t Answers() {
    std::lock_guard<std::mutex> hold(lock_);
    return ms_.size();
  }

 private:
  void Run() {
    for (int i = 0; !stop_; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const std::string problem = request_(i);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      {
        std::lock_guard<std::mutex> hold(lock_);
        ms_.push_back(ms);
        if (!problem.empty()) failures_.push_back("request " + std::to_string(i) + ": " + problem);
      }
      if (problem.empty()) ++good_;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::function<std::string(int)> request_;
  std::atomic<bool> stop_{false};
  std::atomic<int> good_{0};
  std::mutex lock_;
  std::vector<std::string> failures_;
  std::vector<double> ms_;
  std::thread thread_;
};

std::string Problem(const char* what, const THttpResult& r) {
  return std::string(what) + " answered " + std::to_string(r.Status) + ": " + r.Body.substr(0, 200);
}

std::string SessionOf(const THttpResult& login) {
  const auto start = login.Body.find("<sessionid>") + 11;
  return login.Body.substr(start, login.Body.find("</sessionid>") - start);
}

// "/GetOptions" with the session: "" when it succeeded.
std::string OptionsProblem(TServerFixture& server, const std::string& session) {
  const auto options = server.Post("/GetOptions", "<r><sessionid>" + session + "</sessionid></r>");
  const bool ok = Succeeded(options);
  return ok ? "" : Problem("/GetOptions", options);
}

// Asks "/" (the fixed refusal) again and again and logs in now and then.
class TLegitimateClient : public TCheckedClient {
 public:
  explicit TLegitimateClient(TServerFixture& server) : TCheckedClient([&server](int i) {
    if (i % 10 != 0) {
      const auto r = server.Post("/", "<r></r>");
      return r.Status == 200 && r.Body == kNotAuthorized ? std::string() : Problem("/", r);
    }
    const auto login = server.Post("/Login", std::string("<r><user>") + kAdminUser + "</user><password>" +
                                                 kAdminPassword + "</password></r>");
    if (login.Status != 200 || login.Body.find("<isSuccess>1</isSuccess>") == std::string::npos) {
      return Problem("/Login", login);
    }
    return OptionsProblem(server, SessionOf(login));
  }) {}
};

// A client that logged in before and only uses its session.
class TSessionClient : public TCheckedClient {
 public:
  TSessionClient(TServerFixture& server, const std::string& session)
      : TCheckedClient([&server, session](int) { return OptionsProblem(server, session); }) {}
};

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    // The allocator as the service program sets it: large blocks (request bodies, the password
    // checks' 19 MiB) go back to the system when freed instead of staying in a thread's heap.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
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
  void ExpectSettled(TCheckedClient& legit, std::size_t peakRss, const std::string& title, int connections) {
    legit.Stop();
    EXPECT_GT(legit.Good(), 0);
    for (const auto& f : legit.Failures()) ADD_FAILURE() << "the legitimate client got a wrong answer: " << f;
    EXPECT_TRUE(WaitFor([&] { return server_.Server().OpenConnectionCount() == 0; }, 30s))
        << server_.Server().OpenConnectionCount() << " connections stay open";
    const auto status = server_.Manage(std::string("USERSSTATUS ") + TServerFixture::kPassword);
    EXPECT_EQ(status, std::vector<std::string>{"200 0"});
    std::size_t descriptorsAfter = 0;
    WaitFor([&] { return (descriptorsAfter = DescriptorCount()) <= descriptorsBefore_ + kDescriptorSlack; }, 10s);
    // Memory comes back as the last connections and their jobs end: within seconds.
    std::size_t settledRss = 0;
    WaitFor([&] { return (settledRss = RssKiB()) < idleRss_ + kMemorySlackKiB || !kResidentSizeMeaningful; }, 10s);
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

// --- A flood of wrong logins ---

TEST_F(HostileClients, WrongLoginFloodFromDroppedConnectionsLeavesSessionsServed) {
  constexpr int kConnections = 1600;
  constexpr int kThreads = 48;
  constexpr int kAddresses = 8;  // 127.0.0.2 and on
  const std::string session = ServiceLogin(server_, kAdminUser, kAdminPassword);
  TPeakRss peak;
  TSessionClient holder(server_, session);
  ASSERT_TRUE(WaitFor([&] { return holder.Good() >= 5; }, 60s));
  const std::size_t before = holder.Answers();
  const double idleMs = holder.MedianMs();

  const std::uint64_t checksBefore = PasswordChecks();
  const std::string wrongLogin = FormatRequest({"POST", "/Login", "<r><user>admin</user><password>guess</password></r>"});
  std::atomic<int> next{0};
  std::atomic<int> sent{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < kThreads; ++t) {
    flood.emplace_back([&, t] {
      const std::string source = "127.0.0." + std::to_string(2 + t % kAddresses);
      while (next++ < kConnections) {
        try {
          TTlsConnection c(Port(), source);
          if (c.Handshake() && c.Send(wrongLogin)) ++sent;  // and gone, without reading the answer
        } catch (const std::exception&) {
        }
      }
    });
  }
  for (auto& t : flood) t.join();
  const std::size_t during = holder.Answers() - before;
  const double floodMs = holder.MedianMs(before);
  const std::uint64_t checks = PasswordChecks() - checksBefore;
  std::cout << sent << " wrong logins from " << kAddresses << " addresses, " << checks
            << " password checks; the session client answered " << during << " times during the flood, median "
            << floodMs << " ms (idle " << idleMs << " ms)" << std::endl;
  EXPECT_GT(sent.load(), kConnections / 2);
  EXPECT_GT(during, 0u) << "the session client got no answer during the flood";
  EXPECT_LT(checks, static_cast<std::uint64_t>(sent.load())) << "held-back logins were checked";
  ExpectSettled(holder, peak.Stop(), "wrong-login flood", kConnections);
}

// --- Documents nested deep, bodies big and many ---

std::string Nested(int depth, bool closed) {
  std::string text;
  text.reserve(static_cast<std::size_t>(depth) * 7);
  for (int i = 0; i < depth; ++i) text += "<e>";
  for (int i = 0; closed && i < depth; ++i) text += "</e>";
  return text;
}

constexpr const char* kLoginRefusal =
    "<LoginReply><isSuccess>0</isSuccess><error>Invalid username or password</error></LoginReply>";

TEST(HostileDocuments, DeepNestingIsRefusedInTheFailureStyleOfItsPath) {
  TProgramFolder folder(true);
  TServerFixture server(folder.Home());
  server.Start();
  const std::string session = ServiceLogin(server, kAdminUser, kAdminPassword);
  const std::string login = "<r><user>admin</user><password>guess</password>";
  struct Case {
    const char* Name;
    const char* Path;
    std::string Body;
    int Status;
    std::string Reply;  // "*": a text of its own
  } cases[] = {
      {"no session, 100,000 deep", "/GetOptions", "<r>" + Nested(100000, true) + "</r>", 500, "*"},
      {"a session, 100,000 deep", "/GetOptions", InSession(session, Nested(100000, true)), 500, "*"},
      {"never closed, 100,000 deep", "/GetChartOfAccounts", Nested(100000, false), 500, "*"},
      {"login, 20,000 deep", "/Login", Nested(20000, false), 200, ""},  // the login's failure: the empty reply
      {"login, 257 deep", "/Login", login + Nested(256, true) + "</r>", 200, ""},
      {"login, 256 deep", "/Login", login + Nested(255, true) + "</r>", 200, kLoginRefusal},
  };
  for (const Case& c : cases) {
    const THttpResult r = server.Post(c.Path, c.Body);
    EXPECT_EQ(r.Status, c.Status) << c.Name;
    if (c.Reply != "*") EXPECT_EQ(r.Body, c.Reply) << c.Name;
    else EXPECT_NE(r.Body.find("nested deeper than 256 levels"), std::string::npos) << c.Name << ": " << r.Body;
  }
  // A login body of 100,000 levels is far past the login's own limit: refused before it is read.
  const THttpResult big = RawHttps(server.AppPort(), "POST /Login HTTP/1.1\r\nHost: x\r\nContent-Type: " +
                                                         std::string(kFormContentType) + "\r\nContent-Length: " +
                                                         std::to_string(Nested(100000, true).size()) + "\r\n\r\n");
  EXPECT_EQ(big.Status, 413);
  EXPECT_EQ(OptionsProblem(server, session), "");
}

std::string Head(const std::string& extra, std::size_t length) {
  return "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n" + extra +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string StatusLine(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return line;
  }
  return {};
}

std::size_t KiBOf(const std::string& line) { return line.empty() ? 0 : std::stoul(line.substr(line.find(':') + 1)); }

// The real service program: its resident size is its own, apart from the clients'.
TEST(HostileBodies, ParallelAnonymousBodiesCostAtMostTwiceTheirBytes) {
  constexpr int kClients = 8;
  TTempFolder folder("qvbodies");
  PrepareProgramFolder(folder.Path(), kAdminUser, kAdminPassword, true);
  TServiceProcess service(folder.Path());
  service.Start();
  const THttpResult login = service.Post("/Login", std::string("<r><user>") + kAdminUser + "</user><password>" +
                                                       kAdminPassword + "</password></r>");
  ASSERT_NE(login.Body.find("<isSuccess>1</isSuccess>"), std::string::npos) << login.Body;

  // Bodies of the largest size a request may have, of empty elements: as a tree, many times that.
  const std::size_t limit = TInstallSettings().MaxRequestBytes;
  std::string body = "<r><sessionid>nobody</sessionid>";
  while (body.size() + 4 + 4 <= limit) body += "<a/>";
  body += "</r>";
  const std::size_t idle = KiBOf(StatusLine(service.Pid(), "VmRSS"));
  std::ofstream("/proc/" + std::to_string(service.Pid()) + "/clear_refs") << "5";  // the peak starts from now

  std::vector<std::string> outcomes(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      TTlsConnection c(service.AppPort(), "", "127.0.0.1", 120000);  // eight such bodies take a while
      if (!c.Handshake()) return void(outcomes[i] = "no handshake");
      if (!c.Send(Head("", body.size())) || !c.Send(body)) return void(outcomes[i] = "send failed");
      const THttpResult r = ParseResponse(c.ReadAll());
      outcomes[i] = std::to_string(r.Status) + " " + r.Body.substr(0, 200);
    });
  }
  for (auto& t : clients) t.join();
  const std::string refusal = "200 " + std::string(kNotAuthorized);
  const std::size_t peak = KiBOf(StatusLine(service.Pid(), "VmHWM"));
  const std::size_t inFlight = kClients * body.size() / 1024;
  const std::size_t allowed = 2 * inFlight + 64 * 1024;
  std::cout << kClients << " bodies of " << body.size() / 1024 << " KiB: resident size idle " << idle / 1024
            << " MiB, peak " << peak / 1024 << " MiB, growth allowed " << allowed / 1024 << " MiB" << std::endl;
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(outcomes[i], refusal) << "client " << i;
  if (kResidentSizeMeaningful) {
    EXPECT_LE(peak - std::min(peak, idle), allowed);
  }
  const THttpResult options = service.Post("/GetOptions", "<r><sessionid>" + SessionOf(login) + "</sessionid></r>");
  EXPECT_NE(options.Body.find("<isSuccess>1</isSuccess>"), std::string::npos) << options.Body;
}

// --- The limits: connections, request bytes in flight, TLS suites ---

bool Eventually(const std::function<bool()>& condition) { return WaitFor(condition, 20s); }

std::size_t LinesWith(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Connections past the cap are closed before their handshake, and written down once, not once each.
void ExpectCapOf(TServerFixture& server, std::size_t cap) {
  std::vector<TSocket> held;
  for (std::size_t i = 0; i < cap; ++i) held.emplace_back("127.0.0.1", server.AppPort());
  ASSERT_TRUE(Eventually([&] { return server.Server().OpenConnectionCount() == cap; }));
  for (int i = 0; i < 10; ++i) {
    TTlsConnection past(server.AppPort());
    EXPECT_FALSE(past.Handshake()) << i;
    EXPECT_TRUE(past.WaitClosed(5000)) << i;
  }
  const std::string line = "Connection limit " + std::to_string(cap) + " reached";
  EXPECT_TRUE(server.WaitForLog(line));
  EXPECT_EQ(LinesWith(server.LogMessages(), line), 1u);
  held.clear();
  ASSERT_TRUE(Eventually([&] { return server.Server().OpenConnectionCount() == 0; }));
  EXPECT_EQ(server.Post("/", "<r/>").Body, kNotAuthorized);
}

TEST(HostileLimits, ConnectionsPastMaxconAreClosedBeforeTheirHandshake) {
  TServerFixture server;
  server.Server().SetMaxConnections(4);
  server.Start();
  ExpectCapOf(server, 4);
}

// Without maxcon the ceiling follows from the descriptor limit the service starts with.
TEST(HostileLimits, WithoutMaxconTheDescriptorLimitSetsTheCeiling) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit low{256, limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  TServerFixture server;
  server.Start();
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ExpectCapOf(server, 256 - 64 - 256 / 16);
}

TEST(HostileLimits, RequestsPastTheByteBudgetGet503AndAreClosed) {
  constexpr std::size_t kBudget = 100 * 1024;
  TServerFixture server;
  server.Server().SetRequestBytesInFlight(kBudget);
  server.Start();
  auto request = [&](std::size_t length, bool withBody) {
    return RawHttps(server.AppPort(), Head("", length) + (withBody ? "<r>" + std::string(length - 7, 'x') + "</r>" : ""));
  };
  const THttpResult tooBig = request(kBudget + 1, false);  // announced: refused before the body
  EXPECT_EQ(tooBig.Status, 503);
  EXPECT_EQ(tooBig.Header("Connection"), "close");
  EXPECT_EQ(request(kBudget, true).Body, kNotAuthorized);

  // A request stalled in its body holds its share (the 100 Continue comes once it is held).
  auto stalled = std::make_unique<TTlsConnection>(server.AppPort());
  ASSERT_TRUE(stalled->Handshake());
  ASSERT_TRUE(stalled->Send(Head("Expect: 100-continue\r\n", 80 * 1024) + "<r>"));
  ASSERT_NE(stalled->ReadUntil("100 Continue").find("100 Continue"), std::string::npos);
  EXPECT_EQ(request(30 * 1024, false).Status, 503);
  EXPECT_EQ(request(10 * 1024, true).Body, kNotAuthorized);
  stalled.reset();  // gone: its share comes back
  EXPECT_TRUE(Eventually([&] { return request(30 * 1024, true).Body == kNotAuthorized; }));
}

struct TTlsOutcome {
  bool Served = false;
  std::string Cipher;
};

// One request "/" over TLS with only the given protocol version and suites offered.
TTlsOutcome TryTls(int port, int version, const char* ciphers) {
  TTlsOutcome outcome;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  SSL_CTX_set_cipher_list(ctx, ciphers);
  TSocket socket("127.0.0.1", port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, socket.Fd());
  if (SSL_connect(ssl) == 1) {
    outcome.Cipher = SSL_get_cipher_name(ssl);
    const std::string request = FormatRequest({"POST", "/", "<r/>"});
    std::string reply;
    char buf[4096];
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    }
    outcome.Served = ParseResponse(reply).Body == kNotAuthorized;
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return outcome;
}

TEST(HostileTls, OnlyForwardSecretSuitesFromTls12On) {
  TServerFixture server;
  server.Start();
  struct Case {
    const char* Name;
    int Version;
    const char* Ciphers;
    bool Served;
    const char* Cipher;  // the suite chosen, when served
  } cases[] = {
      {"TLS 1.2, static RSA key exchange only", TLS1_2_VERSION,
       "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA:@SECLEVEL=0", false, ""},
      {"TLS 1.2, DHE only", TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-SHA", false, ""},
      {"TLS 1.2, anonymous only", TLS1_2_VERSION, "aNULL:@SECLEVEL=0", false, ""},
      {"TLS 1.2, ECDHE with AES-GCM only", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true,
       "ECDHE-RSA-AES128-GCM-SHA256"},
      {"TLS 1.2, ECDHE with ChaCha20 only", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true,
       "ECDHE-RSA-CHACHA20-POLY1305"},
      {"TLS 1.2, ECDHE with AES-CBC only", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", true, "ECDHE-RSA-AES128-SHA"},
      {"TLS 1.2, CBC offered first", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-GCM-SHA384", true,
       "ECDHE-RSA-AES256-GCM-SHA384"},
      {"TLS 1.1", TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0", false, ""},
      {"TLS 1.3", TLS1_3_VERSION, "DEFAULT", true, "TLS_AES_256_GCM_SHA384"},
  };
  for (const Case& c : cases) {
    const TTlsOutcome outcome = TryTls(server.AppPort(), c.Version, c.Ciphers);
    EXPECT_EQ(outcome.Served, c.Served) << c.Name << " (" << outcome.Cipher << ")";
    if (c.Served) {
      EXPECT_EQ(outcome.Cipher, c.Cipher) << c.Name;
    }
  }
}
