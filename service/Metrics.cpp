/*
 * Counts connections, requests, request durations, failed and throttled logins and the latest
 * backup time in atomic counters, and builds the Prometheus text from them when asked. Per-path
 * counts sit in flat arrays of path rows, the last row being "other"; PathIndex turns a path into
 * its row so counting only adds. Text writes each family as HELP and TYPE lines followed by its
 * samples, with gauges supplied by the caller.
 */
#include "service/Metrics.h"

#include <algorithm>
#include <charconv>

namespace qv {
namespace {

// Each counter stands alone, so no ordering between them is needed; a scrape may see some of a
// request's counts before the others.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Indexed by enum value; the static_asserts keep these tables in step with Count.
const char* const kOutcomeNames[] = {"served", "rejected_by_rules", "over_cap", "tls_failure"};
const char* const kResultNames[] = {"ok", "failed", "denied", "error", "busy", "refused"};
static_assert(std::size(kOutcomeNames) == static_cast<std::size_t>(TConnectionOutcome::Count));
static_assert(std::size(kResultNames) == static_cast<std::size_t>(TRequestResult::Count));

// The bucket bounds as they appear in the le label, and in nanoseconds for counting.
const char* const kBucketLabels[] = {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
                                     "0.5",   "1",    "2.5",   "5",    "10",  "+Inf"};
// One label per bound plus "+Inf", matching kBucketCount.
static_assert(std::size(kBucketLabels) == TMetrics::kBucketCount);

// Rounds to the nearest nanosecond: 0.005 becomes 5,000,000.
constexpr std::int64_t Nanos(double seconds) { return static_cast<std::int64_t>(seconds * 1e9 + 0.5); }

// Returns the first bucket whose bound is at least nanos, so bounds are inclusive as le requires.
// 5,000,000 ns goes to bucket 0, 5,000,001 ns to bucket 1, and anything over 10 s to index 11, the
// +Inf bucket.
std::size_t BucketOf(std::int64_t nanos) {
  std::size_t i = 0;
  while (i < std::size(TMetrics::kBuckets) && nanos > Nanos(TMetrics::kBuckets[i])) ++i;
  return i;
}

// A label value with backslash, double quote and line feed escaped.
void AppendLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
}

void AppendNumber(std::string& out, std::uint64_t value) {
  // 24 chars fit the 20 digits of the largest uint64 and the sign and 19 digits of an int64.
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  out.append(text, end);
}

void AppendNumber(std::string& out, std::int64_t value) {
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  out.append(text, end);
}

void AppendSeconds(std::string& out, std::uint64_t nanos) {
  char text[32];
  // to_chars writes the shortest text that reads back as the same double: 1,500,000,000 ns gives
  // "1.5".
  const auto end = std::to_chars(text, text + sizeof text, static_cast<double>(nanos) / 1e9).ptr;
  out.append(text, end);
}

void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// name{label="value",…} for pairs of label names and values.
void Sample(std::string& out, const char* name, std::initializer_list<std::pair<const char*, std::string_view>> labels) {
  out += name;
  // With no labels, the name is followed by a space and no braces.
  if (labels.size() == 0) {
    out += ' ';
    return;
  }
  char separator = '{';
  for (const auto& [label, value] : labels) {
    out += separator;
    out += label;
    out += "=\"";
    AppendLabelValue(out, value);
    out += '"';
    separator = ',';
  }
  out += "} ";
}

template <typename T>
void Line(std::string& out, const char* name, std::initializer_list<std::pair<const char*, std::string_view>> labels,
          T value) {
  // T must match one of the two AppendNumber overloads, hence the casts at the callers.
  Sample(out, name, labels);
  AppendNumber(out, value);
  out += '\n';
}

template <typename T>
void Gauge(std::string& out, const char* name, const char* help, T value) {
  Family(out, name, "gauge", help);
  Line(out, name, {}, value);
}

}  // namespace

TMetrics::TMetrics(const std::vector<std::string>& paths) : paths_(paths) {
  // "other" is appended before index_ takes views into paths_, since growing paths_ afterwards
  // could move the strings those views point at.
  paths_.emplace_back(kOtherPath);
  // The last entry is left out of index_, so unknown paths reach it only through PathIndex's
  // fallback.
  for (std::size_t i = 0; i + 1 < paths_.size(); ++i) index_.emplace(paths_[i], i);
  // The arrays are value-initialized, so every count starts at zero; path p's row in requests_
  // starts at p × kResults.
  requests_ = std::make_unique<TCounter[]>(paths_.size() * kResults);
  buckets_ = std::make_unique<TCounter[]>(paths_.size() * kBucketCount);
  durationNanos_ = std::make_unique<TCounter[]>(paths_.size());
}

std::size_t TMetrics::PathIndex(std::string_view path) const {
  const auto found = index_.find(path);
  return found == index_.end() ? paths_.size() - 1 : found->second;
}

void TMetrics::CountConnection(TConnectionOutcome outcome) {
  connections_[static_cast<std::size_t>(outcome)].fetch_add(1, kRelaxed);
}

void TMetrics::CountRequest(std::size_t pathIndex, TRequestResult result, std::chrono::steady_clock::duration took) {
  // An out-of-range index counts as "other" rather than writing past the arrays.
  if (pathIndex >= paths_.size()) pathIndex = paths_.size() - 1;
  // A negative duration counts as 0 and lands in the first bucket.
  const std::int64_t nanos = std::max<std::int64_t>(0, std::chrono::nanoseconds(took).count());
  requests_[pathIndex * kResults + static_cast<std::size_t>(result)].fetch_add(1, kRelaxed);
  buckets_[pathIndex * kBucketCount + BucketOf(nanos)].fetch_add(1, kRelaxed);
  // The three adds are separate, so a scrape between them may see a request counted without its
  // duration.
  durationNanos_[pathIndex].fetch_add(static_cast<std::uint64_t>(nanos), kRelaxed);
}

void TMetrics::CountLoginFailed() { loginsFailed_.fetch_add(1, kRelaxed); }

void TMetrics::CountLoginThrottled() { loginsThrottled_.fetch_add(1, kRelaxed); }

void TMetrics::BackupTaken(std::chrono::system_clock::time_point at) {
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  std::int64_t known = lastBackup_.load(kRelaxed);
  // Keeps the latest time: compare_exchange_weak reloads known on failure, and the loop stops once
  // the stored value is not earlier. With 100 stored, a call for 90 changes nothing.
  while (seconds > known && !lastBackup_.compare_exchange_weak(known, seconds, kRelaxed)) {
  }
}

void TMetrics::RequestsText(std::string& out) const {
  const char* name = "quorvane_requests_total";
  Family(out, name, "counter",
         "Requests answered, by operation path (\"other\" for every path that is not an operation) and result.");
  // Every path and result pair is written, zeros included, so the set of series never changes.
  for (std::size_t p = 0; p < paths_.size(); ++p) {
    for (std::size_t r = 0; r < kResults; ++r) {
      Line(out, name, {{"path", paths_[p]}, {"result", kResultNames[r]}}, requests_[p * kResults + r].load(kRelaxed));
    }
  }
}

// Buckets are counted one by one and written cumulatively, as the format wants them; the count
// is the +Inf bucket.
void TMetrics::DurationText(std::string& out) const {
  const char* name = "quorvane_request_duration_seconds";
  Family(out, name, "histogram", "Time from a request's head to its reply, by operation path.");
  for (std::size_t p = 0; p < paths_.size(); ++p) {
    // Each bucket is added before its line is written: per-bucket counts 2, 0, 3 come out as 2, 2,
    // 5.
    std::uint64_t total = 0;
    for (std::size_t b = 0; b < kBucketCount; ++b) {
      total += buckets_[p * kBucketCount + b].load(kRelaxed);
      Line(out, "quorvane_request_duration_seconds_bucket", {{"path", paths_[p]}, {"le", kBucketLabels[b]}}, total);
    }
    Sample(out, "quorvane_request_duration_seconds_sum", {{"path", paths_[p]}});
    // The sum is kept in nanoseconds and written in seconds.
    AppendSeconds(out, durationNanos_[p].load(kRelaxed));
    out += '\n';
    Line(out, "quorvane_request_duration_seconds_count", {{"path", paths_[p]}}, total);
  }
}

std::string TMetrics::Text(const TMetricsGauges& g) const {
  std::string out;
  // Reserved up front so the string is not regrown while the text is built.
  out.reserve(96 * 1024);
  Gauge(out, "quorvane_connections_open", "Application connections open now.",
        static_cast<std::uint64_t>(g.OpenConnections));

  const char* connections = "quorvane_connections_total";
  Family(out, connections, "counter",
         "Application connections accepted, by outcome: served (TLS handshake completed), rejected_by_rules, "
         "over_cap (closed at the connection limit), tls_failure.");
  for (std::size_t o = 0; o < kOutcomes; ++o) {
    Line(out, connections, {{"outcome", kOutcomeNames[o]}}, connections_[o].load(kRelaxed));
  }

  RequestsText(out);
  DurationText(out);

  Family(out, "quorvane_logins_failed_total", "counter", "Logins with an unknown user name or a wrong password.");
  Line(out, "quorvane_logins_failed_total", {}, loginsFailed_.load(kRelaxed));
  Family(out, "quorvane_logins_throttled_total", "counter",
         "Logins refused unchecked because their address gave too many wrong ones.");
  Line(out, "quorvane_logins_throttled_total", {}, loginsThrottled_.load(kRelaxed));

  Gauge(out, "quorvane_database_attachments_in_use", "Database attachments borrowed by requests and other work now.",
        static_cast<std::uint64_t>(g.AttachmentsInUse));

  const char* queue = "quorvane_job_queue_length";
  Family(out, queue, "gauge", "Jobs waiting in each job queue.");
  // The queue family is written even with no queues, as its HELP and TYPE lines alone.
  for (const auto& [name, length] : g.QueueLengths) Line(out, queue, {{"queue", name}}, static_cast<std::uint64_t>(length));

  Gauge(out, "quorvane_last_backup_timestamp_seconds",
        "When the last backup (scheduled or asked for) was taken, in seconds since the epoch; 0 when none is known.",
        lastBackup_.load(kRelaxed));
  // Without an audit trail, this family is left out entirely.
  if (g.AuditChainLength) {
    Gauge(out, "quorvane_audit_chain_length", "Entries in the audit trail's chain.", *g.AuditChainLength);
  }
  return out;
}

}  // namespace qv
