// LoadChart: a small painted chart of the connected users over the last hour, from the status
// monitor's 5-second samples (TLoadHistory): time runs left to right up to now, the height is the
// count, and a step without a sample leaves a gap in the line.
#pragma once
#include <QWidget>

#include "desktop/LoadHistory.h"

namespace qv::desktop {

class TLoadChart : public QWidget {
  Q_OBJECT
 public:
  explicit TLoadChart(QWidget* parent = nullptr);

  void AddCount(qint64 atMs, int count);  // a sample, and the chart shown anew
  const TLoadHistory& History() const { return history_; }

  QSize sizeHint() const override { return {240, 80}; }
  QSize minimumSizeHint() const override { return {120, 56}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  TLoadHistory history_;
};

// The top of the count axis: the smallest of 1, 2, 5, 10, 20, 50, ... that is at least peak.
int AxisTop(int peak);

}  // namespace qv::desktop
