// The metrics endpoint of a real server in this process (real TLS on loopback for the requests,
// plain HTTP for the scrapes, a real database): the text parsed as a scraper would (names, types,
// label syntax, histogram rules), counters that move with logins, operations, rejected and broken
// connections, unknown paths that never grow the registry, and the endpoint's bounds.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/MetricsListener.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/ServerFixture.h"

using namespace qv;
using namespace qv::test;

namespace {

using TLabels = std::map<std::string, std::string>;

struct TSample {
  std::string Name;
  TLabels Labels;
  double Value = 0;
};

// The exposition text as a scraper reads it; Errors lists every rule of the format it breaks.
struct TExposition {
  std::map<std::string, std::string> Types;  // family name → type
  std::vector<TSample> Samples;
  std::vector<std::string> Errors;

  // The sample's value; NaN when there is none.
  double Value(const std::string& name, const TLabels& labels = {}) const {
    for (const TSample& s : Samples)
      if (s.Name == name && s.Labels == labels) return s.Value;
    return std::nan("");
  }
};

const std::regex kMetricName("[a-zA-Z_:][a-zA-Z0-9_:]*");
const std::regex kLabelName("[a-zA-Z_][a-zA-Z0-9_]*");

// Reads {name="value",...} from text at pos (just after the '{'); false when it is malformed.
bool ReadLabels(const std::string& text, std::size_t& pos, TLabels& labels) {
  while (pos < text.size() && text[pos] != '}') {
    const std::size_t eq = text.find("=\"", pos);
    if (eq == std::string::npos) return false;
    const std::string name = text.substr(pos, eq - pos);
    if (!std::regex_match(name, kLabelName) || labels.count(name)) return false;
    std::string value;
    pos = eq + 2;
    for (; pos < text.size() && text[pos] != '"'; ++pos) {
      if (text[pos] == '\\') {
        const char next = pos + 1 < text.size() ? text[++pos] : '\0';
        if (next == 'n') value += '\n';
        else if (next == '\\' || next == '"') value += next;
        else return false;
      } else {
        value += text[pos];
      }
    }
    if (pos >= text.size()) return false;
    labels[name] = value;
    ++pos;  // the closing quote
    if (pos < text.size() && text[pos] == ',') ++pos;
  }
  if (pos >= text.size()) return false;
  ++pos;  // '}'
  return true;
}

// The family a sample belongs to, by the type of its family.
std::string FamilyOf(const std::string& sample, const std::map<std::string, std::string>& types) {
  if (types.count(sample)) return sample;
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string s(suffix);
    if (sample.size() > s.size() && sample.compare(sample.size() - s.size(), s.size(), s) == 0) {
      const std::string family = sample.substr(0, sample.size() - s.size());
      const auto type = types.find(family);
      if (type != types.end() && type->second == "histogram") return family;
    }
  }
  return {};
}

void ReadSample(TExposition& e, const std::string& line, std::set<std::string>& seen) {
  TSample s;
  std::size_t pos = line.find_first_of("{ ");
  if (pos == std::string::npos) return e.Errors.push_back("no value: " + line);
  s.Name = line.substr(0, pos);
  if (!std::regex_match(s.Name, kMetricName)) return e.Errors.push_back("bad name: " + line);
  if (line[pos] == '{' && !ReadLabels(line, ++pos, s.Labels)) return e.Errors.push_back("bad labels: " + line);
  if (pos >= line.size() || line[pos] != ' ') return e.Errors.push_back("no space before the value: " + line);
  const std::string value = line.substr(pos + 1);
  std::size_t used = 0;
  try {
    s.Value = std::stod(value, &used);
  } catch (...) {
  }
  if (used == 0 || used != value.size()) return e.Errors.push_back("bad value: " + line);
  const std::string family = FamilyOf(s.Name, e.Types);
  if (family.empty()) return e.Errors.push_back("sample before its TYPE: " + line);
  const std::string& type = e.Types[family];
  if (type == "counter" && s.Name.size() < 6) e.Errors.push_back("counter without _total: " + line);
  if (type == "counter" && s.Name.compare(s.Name.size() - 6, 6, "_total") != 0)
    e.Errors.push_back("counter without _total: " + line);
  if (type == "histogram" && s.Name == family + "_bucket" && !s.Labels.count("le"))
    e.Errors.push_back("bucket without le: " + line);
  if (!seen.insert(line.substr(0, line.rfind(' '))).second) e.Errors.push_back("repeated series: " + line);
  e.Samples.push_back(std::move(s));
}

// Every histogram's buckets grow with le and end in +Inf, which equals its _count.
void CheckHistograms(TExposition& e) {
  std::map<std::string, std::vector<const TSample*>> buckets;  // name + labels without le
  for (const TSample& s : e.Samples) {
    if (s.Name.size() < 7 || s.Name.compare(s.Name.size() - 7, 7, "_bucket") != 0) continue;
    TLabels rest = s.Labels;
    rest.erase("le");
    std::string key = s.Name.substr(0, s.Name.size() - 7);
    for (const auto& [k, v] : rest) key += "|" + k + "=" + v;
    buckets[key].push_back(&s);
  }
  for (const auto& [key, series] : buckets) {
    double last = -1, lastLe = -INFINITY;
    for (const TSample* s : series) {
      const double le = s->Labels.at("le") == "+Inf" ? INFINITY : std::stod(s->Labels.at("le"));
      if (le <= lastLe || s->Value < last) e.Errors.push_back("buckets out of order: " + key);
      last = s->Value;
      lastLe = le;
    }
    if (lastLe != INFINITY) e.Errors.push_back("no +Inf bucket: " + key);
    TLabels labels = series.back()->Labels;
    labels.erase("le");
    const std::string family = series.back()->Name.substr(0, series.back()->Name.size() - 7);
    if (e.Value(family + "_count", labels) != last) e.Errors.push_back("_count is not the +Inf bucket: " + key);
    if (std::isnan(e.Value(family + "_sum", labels))) e.Errors.push_back("no _sum: " + key);
  }
}

TExposition Parse(const std::string& text) {
  TExposition e;
  std::set<std::string> seen, helped;
  if (!text.empty() && text.back() != '\n') e.Errors.push_back("the last line has no line end");
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, std::regex("# HELP ([^ ]+) (.+)"))) {
      if (!std::regex_match(m[1].str(), kMetricName) || !helped.insert(m[1]).second)
        e.Errors.push_back("bad HELP: " + line);
    } else if (std::regex_match(line, m, std::regex("# TYPE ([^ ]+) (counter|gauge|histogram)"))) {
      if (!std::regex_match(m[1].str(), kMetricName) || e.Types.count(m[1]))
        e.Errors.push_back("bad TYPE: " + line);
      e.Types[m[1]] = m[2];
    } else if (line.empty() || line[0] == '#') {
      e.Errors.push_back("unexpected line: " + line);
    } else {
      ReadSample(e, line, seen);
    }
  }
  CheckHistograms(e);
  return e;
}

std::string Scrape(int port) {
  const THttpResult r = PlainHttpGet(port, "/metrics");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Header("content-type"), TMetricsListener::kContentType);
  return r.Body;
}

TExposition ScrapeParsed(int port) {
  TExposition e = Parse(Scrape(port));
  for (const std::string& error : e.Errors) ADD_FAILURE() << error;
  return e;
}

// A server on a database with the metrics endpoint on a free port.
class Metrics : public ::testing::Test {
 protected:
  void StartServer(const std::string& rules = "", const std::string& allowed = "") {
    if (!rules.empty()) WriteFile(folder_.Home() / "rules.txt", rules);
    fx_ = std::make_unique<TServerFixture>(folder_.Home());
    fx_->Server().AddMetricsBinding("127.0.0.1", 0);
    fx_->Server().SetMetricsAllowed(allowed);
    fx_->Start();
    ASSERT_EQ(fx_->Server().MetricsPorts().size(), 1u) << fx_->Log();
    port_ = fx_->Server().MetricsPorts().front();
  }

  TProgramFolder folder_{true};
  std::unique_ptr<TServerFixture> fx_;
  int port_ = 0;
};

double Requests(const TExposition& e, const std::string& path, const std::string& result) {
  return e.Value("quorvane_requests_total", {{"path", path}, {"result", result}});
}
double Connections(const TExposition& e, const std::string& outcome) {
  return e.Value("quorvane_connections_total", {{"outcome", outcome}});
}

TEST_F(Metrics, ScrapeIsWellFormedAndCountersMoveWithRequests) {
  StartServer("REJECT 127.0.0.9\r\n");
  EXPECT_NE(fx_->Log().find("Metrics endpoint activated on 127.0.0.1:" + std::to_string(port_)), std::string::npos)
      << fx_->Log();
  const TExposition before = ScrapeParsed(port_);
  const std::map<std::string, std::string> types = {
      {"quorvane_connections_open", "gauge"},        {"quorvane_connections_total", "counter"},
      {"quorvane_requests_total", "counter"},        {"quorvane_request_duration_seconds", "histogram"},
      {"quorvane_logins_failed_total", "counter"},   {"quorvane_logins_throttled_total", "counter"},
      {"quorvane_database_attachments_in_use", "gauge"}, {"quorvane_job_queue_length", "gauge"},
      {"quorvane_last_backup_timestamp_seconds", "gauge"}, {"quorvane_audit_chain_length", "gauge"}};
  EXPECT_EQ(before.Types, types);
  for (const char* queue : {"requests", "logins", "doubtful_logins", "intake"})
    EXPECT_EQ(before.Value("quorvane_job_queue_length", {{"queue", queue}}), 0) << queue;
  EXPECT_EQ(before.Value("quorvane_last_backup_timestamp_seconds"), 0);

  // A wrong login, a login, an operation, a backup, a path that is no operation; a connection the
  // rules reject and one that never speaks TLS.
  EXPECT_EQ(fx_->Post("/Login", "<r><user>admin</user><password>wrong</password></r>").Status, 200);
  const std::string session = ServiceLogin(*fx_, kAdminUser, kAdminPassword);
  EXPECT_EQ(fx_->Post("/GetChartOfAccounts", InSession(session, "")).Status, 200);
  EXPECT_EQ(fx_->Post("/RequestBackup", InSession(session, "")).Status, 200);
  EXPECT_EQ(fx_->Post("/No/Such/Operation", InSession(session, "")).Status, 200);
  EXPECT_EQ(fx_->Post("/GetChartOfAccounts", "<r></r>", "127.0.0.9").Status, 0);
  {
    TSocket plain("127.0.0.1", fx_->AppPort());
    plain.SendAll("GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(plain.WaitClosed(10000));
  }

  const TExposition after = ScrapeParsed(port_);
  EXPECT_EQ(after.Value("quorvane_logins_failed_total") - before.Value("quorvane_logins_failed_total"), 1);
  EXPECT_EQ(after.Value("quorvane_logins_throttled_total"), 0);
  EXPECT_EQ(Requests(after, "/Login", "denied"), 1);
  EXPECT_EQ(Requests(after, "/Login", "ok"), 1);
  EXPECT_EQ(Requests(after, "/GetChartOfAccounts", "ok"), 1);
  EXPECT_EQ(Requests(after, "/RequestBackup", "ok"), 1);
  EXPECT_EQ(Requests(after, "other", "failed"), 1);  // known session, no such operation: empty reply
  EXPECT_EQ(Connections(after, "served") - Connections(before, "served"), 5);
  EXPECT_EQ(Connections(after, "rejected_by_rules"), 1);
  EXPECT_EQ(Connections(after, "tls_failure"), 1);
  EXPECT_EQ(Connections(after, "over_cap"), 0);
  const TLabels chart = {{"path", "/GetChartOfAccounts"}};
  EXPECT_EQ(after.Value("quorvane_request_duration_seconds_count", chart), 1);
  EXPECT_GT(after.Value("quorvane_request_duration_seconds_sum", chart), 0);
  const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  EXPECT_NEAR(after.Value("quorvane_last_backup_timestamp_seconds"), now, 60);
  // Work beside the requests (the audit sealer) may hold an attachment, a connection may still be
  // closing on the server's side.
  EXPECT_GE(after.Value("quorvane_database_attachments_in_use"), 0);
  EXPECT_GE(after.Value("quorvane_connections_open"), 0);

  // The backup's and the login's audit entries reach the chain soon after their requests.
  double chain = 0;
  for (int i = 0; i < 200 && chain < before.Value("quorvane_audit_chain_length") + 1; ++i) {
    chain = ScrapeParsed(port_).Value("quorvane_audit_chain_length");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(chain, before.Value("quorvane_audit_chain_length") + 1);
}

// Hostile clients asking for ever new paths: every one counts as "other"; the registry keeps its
// size. A path with quotes and line ends cannot reach the text either.
TEST_F(Metrics, UnknownPathsShareOneLabelAndNeverGrowTheRegistry) {
  StartServer();
  const std::size_t series = ScrapeParsed(port_).Samples.size();
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(fx_->Post("/x" + std::to_string(i) + "%22%0A%7D", "<r/>").Status, 200);
  }
  const TExposition after = ScrapeParsed(port_);
  EXPECT_EQ(after.Samples.size(), series);
  EXPECT_EQ(Requests(after, "other", "denied"), 40);
  EXPECT_EQ(after.Value("quorvane_request_duration_seconds_count", {{"path", "other"}}), 40);
}

// GET and HEAD of /metrics only; a body or a head past the limit is closed unanswered; the
// application's TLS port knows nothing of /metrics.
TEST_F(Metrics, EndpointAnswersOnlyTheMetricsPath) {
  StartServer();
  struct Case {
    const char* What;
    std::string Bytes;
    int Status;
  };
  const std::string end = " HTTP/1.1\r\nHost: x\r\n\r\n";
  const Case cases[] = {
      {"GET", "GET /metrics" + end, 200},
      {"with a query", "GET /metrics?name=x" + end, 200},
      {"HEAD", "HEAD /metrics" + end, 200},
      {"HTTP/1.0", "GET /metrics HTTP/1.0\r\n\r\n", 200},
      {"root", "GET /" + end, 404},
      {"other path", "GET /metricsx" + end, 404},
      {"POST", "POST /metrics" + end, 405},
      {"a body", "POST /metrics HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", 0},
      {"a head past 8 KiB", "GET /metrics HTTP/1.1\r\nX-Fill: " + std::string(9000, 'a') + "\r\n\r\n", 0},
      {"not HTTP", "\x16\x03\x01\x01\x05hello\r\n\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const THttpResult r = PlainHttpExchange(port_, c.Bytes);
    EXPECT_EQ(r.Status, c.Status);
    if (c.Status == 200 && c.Bytes.rfind("HEAD", 0) != 0) {
      EXPECT_NE(r.Body.find("# TYPE "), std::string::npos);
    }
    if (c.Status == 405) {
      EXPECT_EQ(r.Header("allow"), "GET, HEAD");
    }
  }
  TRequest overTls;
  overTls.Method = "GET";
  overTls.Target = "/metrics";
  EXPECT_EQ(HttpsRequest(fx_->AppPort(), overTls).Body.find("quorvane_"), std::string::npos);
}

// A few connections at once: one more is closed at once; silent ones end after the time-out and
// the endpoint answers again.
TEST_F(Metrics, ConnectionsPastTheCapAreClosedAndSilentOnesTimeOut) {
  StartServer();
  std::vector<TSocket> silent;
  for (std::size_t i = 0; i < TMetricsListener::kConnections; ++i) silent.emplace_back("127.0.0.1", port_);
  TSocket extra("127.0.0.1", port_);
  EXPECT_TRUE(extra.WaitClosed(5000));
  const int limitMs = static_cast<int>(std::chrono::milliseconds(TMetricsListener::kTimeout).count()) + 20000;
  for (TSocket& s : silent) EXPECT_TRUE(s.WaitClosed(limitMs));
  EXPECT_EQ(PlainHttpGet(port_, "/metrics").Status, 200);
}

// Clients that connect and say nothing do not keep the monitoring system out: with eight of them
// (what once filled every slot) and one sending its head byte by byte, a scrape is answered at
// once, and the silent ones are closed after the short head time-out.
TEST_F(Metrics, AScrapeIsAnsweredWhileIdleConnectionsAreOpen) {
  StartServer();
  std::vector<TSocket> idle;
  for (int i = 0; i < 8; ++i) idle.emplace_back("127.0.0.1", port_);
  TSocket slow("127.0.0.1", port_);
  slow.SendAll("GET /met");
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(PlainHttpGet(port_, "/metrics").Status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - before, TMetricsListener::kHeadTimeout);
  const int limitMs = static_cast<int>(std::chrono::milliseconds(TMetricsListener::kHeadTimeout).count()) + 5000;
  for (TSocket& s : idle) EXPECT_TRUE(s.WaitClosed(limitMs));
  EXPECT_TRUE(slow.WaitClosed(limitMs));
}

// metrics_allow: only the listed addresses and networks scrape; any other is closed unanswered.
TEST_F(Metrics, OnlyAllowedAddressesScrape) {
  StartServer("", "127.0.0.1, 10.0.0.0/8");
  // What a scrape from source gets back: the reply's bytes; nothing when it was closed unanswered.
  const auto scrapeFrom = [this](const char* source) {
    TSocket s("127.0.0.1", port_, source);
    try {
      s.SendAll("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    } catch (const std::exception&) {
      return std::string();
    }
    std::string got;
    char buffer[4096];
    pollfd p{s.Fd(), POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0) {
      const ssize_t n = ::recv(s.Fd(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  };
  EXPECT_EQ(scrapeFrom("127.0.0.1").rfind("HTTP/1.1 200", 0), 0u);
  for (const char* other : {"127.0.0.2", "127.0.0.3"}) EXPECT_EQ(scrapeFrom(other), "") << other;
  EXPECT_TRUE(fx_->WaitForLog("Metrics served to 127.0.0.1, 10.0.0.0/8 only"));
  EXPECT_THROW(fx_->Server().SetMetricsAllowed("127.0.0.1, nonsense"), std::invalid_argument);
}

TEST(MetricsOff, WithoutAnAddressNothingIsListeningOrCounted) {
  TServerFixture fx;
  fx.Start();
  EXPECT_TRUE(fx.Server().MetricsPorts().empty());
  EXPECT_EQ(fx.Log().find("Metrics endpoint"), std::string::npos) << fx.Log();
}

}  // namespace
