// TMetrics: the service's counters and histograms and their text in the Prometheus exposition
// format (version 0.0.4). Every label set is fixed when the registry is made: each request path
// it is given gets a label of its own and every other path counts as "other", so no client can
// make it grow. Counting is lock-free (relaxed atomics in arrays sized at construction), so the
// request path never waits for a scrape; the text is made when it is asked for, with the gauges
// the owner reads at that moment.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv {

// How an application connection ended up: its TLS handshake completed (served) or failed, or it
// was closed before the handshake by the connection rules or at the connection cap.
enum class TConnectionOutcome { Served, RejectedByRules, OverCap, TlsFailure, Count };

// What a request got: ok; failed (the operation answered with its failure reply); denied (no
// session, or a refused login); error (500); busy (503: budget spent, queue full, waited too
// long); refused (413, 501 and other answers of the listener itself).
enum class TRequestResult { Ok, Failed, Denied, Error, Busy, Refused, Count };

// Values read at the moment the text is made.
struct TMetricsGauges {
  std::size_t OpenConnections = 0;
  std::size_t AttachmentsInUse = 0;
  std::vector<std::pair<std::string, std::size_t>> QueueLengths;  // queue name, jobs waiting
  std::optional<std::int64_t> AuditChainLength;                   // absent: no trail to read
};

class TMetrics {
 public:
  // The histogram's upper bounds in seconds (the +Inf bucket comes after them).
  static constexpr double kBuckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  static constexpr std::size_t kBucketCount = std::size(kBuckets) + 1;
  static constexpr const char* kOtherPath = "other";

  // paths: the request paths that get labels of their own.
  explicit TMetrics(const std::vector<std::string>& paths);
  TMetrics(const TMetrics&) = delete;
  TMetrics& operator=(const TMetrics&) = delete;

  // The label index of a request path; every unknown path shares one.
  std::size_t PathIndex(std::string_view path) const;

  void CountConnection(TConnectionOutcome outcome);
  void CountRequest(std::size_t pathIndex, TRequestResult result, std::chrono::steady_clock::duration took);
  void CountLoginFailed();
  void CountLoginThrottled();
  // A backup was taken successfully at this time (the later one wins).
  void BackupTaken(std::chrono::system_clock::time_point at);

  // The whole exposition text.
  std::string Text(const TMetricsGauges& gauges) const;

 private:
  using TCounter = std::atomic<std::uint64_t>;
  static constexpr std::size_t kResults = static_cast<std::size_t>(TRequestResult::Count);
  static constexpr std::size_t kOutcomes = static_cast<std::size_t>(TConnectionOutcome::Count);

  void RequestsText(std::string& out) const;
  void DurationText(std::string& out) const;

  std::vector<std::string> paths_;  // the last one is "other"
  std::unordered_map<std::string_view, std::size_t> index_;  // views into paths_
  std::unique_ptr<TCounter[]> requests_;       // path × result
  std::unique_ptr<TCounter[]> buckets_;        // path × bucket, each bucket on its own
  std::unique_ptr<TCounter[]> durationNanos_;  // path
  TCounter connections_[kOutcomes] = {};
  TCounter loginsFailed_{0};
  TCounter loginsThrottled_{0};
  std::atomic<std::int64_t> lastBackup_{0};    // seconds since the epoch; 0: none known
};

}  // namespace qv
