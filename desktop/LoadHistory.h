// LoadHistory: the connected users of the last hour, one sample per 5-second step: the highest
// count the status monitor reported within the step. A step without a report (the service
// stopped, the port unreachable) has no sample and shows as a gap.
#pragma once
#include <QList>
#include <QtGlobal>
#include <deque>
#include <optional>

namespace qv::desktop {

struct TLoadSample {
  qint64 Step = 0;  // time / kStepMs
  int Count = 0;
};

class TLoadHistory {
 public:
  static constexpr qint64 kStepMs = 5000;
  static constexpr qint64 kSteps = 720;  // one hour

  // A count reported at atMs (milliseconds since the epoch). Samples older than an hour before
  // it are dropped; a report that comes back in time joins the newest step.
  void Add(qint64 atMs, int count);
  // The samples of the hour up to nowMs, oldest first.
  QList<TLoadSample> Samples(qint64 nowMs) const;
  std::optional<int> Latest() const;

 private:
  std::deque<TLoadSample> samples_;
};

// The count of a status reply ("200 3" → 3); nullopt for a refusal or anything else.
std::optional<int> CountOfReply(const QString& reply);

}  // namespace qv::desktop
