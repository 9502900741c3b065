/*
 * Keeps one sample per 5-second step in a deque, newest at the back, trimmed by Add to the hour
 * before the newest step; also parses status replies into counts.
 */
#include "desktop/LoadHistory.h"

#include <QString>
#include <algorithm>

namespace qv::desktop {

// A report in the newest step or an earlier one raises the newest sample to the higher count.
// Afterwards, with newest step 1000, steps up to 280 are dropped and 281 to 1000 remain.
void TLoadHistory::Add(qint64 atMs, int count) {
  const qint64 step = atMs / kStepMs;
  if (!samples_.empty() && step <= samples_.back().Step) {
    samples_.back().Count = std::max(samples_.back().Count, count);
  } else {
    samples_.push_back({step, count});
  }
  while (samples_.front().Step <= samples_.back().Step - kSteps) samples_.pop_front();
}

QList<TLoadSample> TLoadHistory::Samples(qint64 nowMs) const {
  // The hour is measured from nowMs, not from the newest sample, so old samples leave the chart
  // even without new reports.
  const qint64 first = nowMs / kStepMs - kSteps + 1;
  QList<TLoadSample> out;
  for (const TLoadSample& sample : samples_) {
    if (sample.Step >= first) out.append(sample);
  }
  return out;
}

std::optional<int> TLoadHistory::Latest() const {
  if (samples_.empty()) return std::nullopt;
  return samples_.back().Count;
}

std::optional<int> CountOfReply(const QString& reply) {
  if (!reply.startsWith(QLatin1String("200 "))) return std::nullopt;
  bool ok = false;
  const int count = reply.mid(4).toInt(&ok);
  // "200 x" and "200 -1" also give nullopt.
  if (!ok || count < 0) return std::nullopt;
  return count;
}

}  // namespace qv::desktop
