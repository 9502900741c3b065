/*
 * Paints the connected-user history kept in its TLoadHistory. AddCount stores a sample and asks
 * for a repaint. paintEvent takes the samples of the hour ending now, scales the count axis to
 * AxisTop of their peak, and draws each run of consecutive steps as a filled step line. Runs
 * splits the samples wherever a step is missing, which leaves the gaps.
 */
#include "desktop/LoadChart.h"

#include <QDateTime>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace qv::desktop {
namespace {

const QColor kLine(0, 128, 0);
const QColor kFill(0, 128, 0, 40);
const QColor kGrid(0xD8, 0xD8, 0xD8);
const QColor kText(0x50, 0x50, 0x50);

// The runs of samples in consecutive steps: each run is drawn as one line.
QList<QList<TLoadSample>> Runs(const QList<TLoadSample>& samples) {
  QList<QList<TLoadSample>> runs;
  for (const TLoadSample& sample : samples) {
    // A new run starts at the first sample and wherever a step does not follow the previous one:
    // steps 4, 5, 7 give runs {4, 5} and {7}.
    if (runs.isEmpty() || sample.Step != runs.last().last().Step + 1) runs.append(QList<TLoadSample>());
    runs.last().append(sample);
  }
  return runs;
}

}  // namespace

int AxisTop(int peak) {
  int top = 1;
  for (int scale = 1;; scale *= 10) {
    for (int factor : {1, 2, 5}) {
      top = factor * scale;
      // Once scale passes 100000000 the result is 1000000000, before scale *= 10 could overflow an
      // int. Peak 0 gives 1, and peak 37 gives 50.
      if (top >= peak || scale > 100000000) return top;
    }
  }
}

TLoadChart::TLoadChart(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("LoadChart"));
  setToolTip(QStringLiteral("Connected users over the last hour"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void TLoadChart::AddCount(qint64 atMs, int count) {
  history_.Add(atMs, count);
  update();
}

void TLoadChart::paintEvent(QPaintEvent*) {
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  const QList<TLoadSample> samples = history_.Samples(now);
  int peak = 0;
  for (const TLoadSample& s : samples) peak = std::max(peak, s.Count);
  const int top = AxisTop(peak);

  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QFontMetrics fm = fontMetrics();
  const int left = fm.horizontalAdvance(QString::number(top)) + 6;
  // Half a text line above the plot lets the top label sit centred on the top edge. One and a half
  // lines plus 4 pixels below hold the time labels.
  const QRectF plot(left, fm.height() / 2.0, width() - left - 4, height() - fm.height() * 1.5 - 4);
  p.fillRect(plot, Qt::white);
  p.setPen(kGrid);
  p.drawRect(plot);
  p.drawLine(QPointF(plot.left(), plot.center().y()), QPointF(plot.right(), plot.center().y()));

  p.setPen(kText);
  p.drawText(QRectF(0, plot.top() - fm.height() / 2.0, left - 3, fm.height()), Qt::AlignRight | Qt::AlignVCenter,
             QString::number(top));
  p.drawText(QRectF(0, plot.bottom() - fm.height() / 2.0, left - 3, fm.height()), Qt::AlignRight | Qt::AlignVCenter,
             QStringLiteral("0"));
  const QRectF axis(plot.left(), plot.bottom() + 2, plot.width(), fm.height());
  p.drawText(axis, Qt::AlignLeft | Qt::AlignTop, QStringLiteral("1 hour ago"));
  p.drawText(axis, Qt::AlignRight | Qt::AlignTop, QStringLiteral("now"));
  if (samples.isEmpty()) {
    p.drawText(plot, Qt::AlignCenter, QStringLiteral("no samples yet"));
    return;
  }

  // firstStep is the oldest of the 720 steps shown. x(step) is the right edge of that step, so
  // step now/5000 ends at plot.right() and x(firstStep - 1) is plot.left().
  const qint64 firstStep = now / TLoadHistory::kStepMs - TLoadHistory::kSteps + 1;
  const auto x = [&](qint64 step) {
    return plot.left() + plot.width() * double(step - firstStep + 1) / double(TLoadHistory::kSteps);
  };
  const auto y = [&](int count) { return plot.bottom() - plot.height() * double(count) / double(top); };
  for (const QList<TLoadSample>& run : Runs(samples)) {
    QPainterPath line;
    line.moveTo(x(run.first().Step - 1), y(run.first().Count));
    // Each sample is drawn flat across its own step, from x(Step - 1) to x(Step), so a change of
    // count between neighbouring steps shows as a vertical jump.
    for (const TLoadSample& s : run) {
      line.lineTo(x(s.Step - 1), y(s.Count));
      line.lineTo(x(s.Step), y(s.Count));
    }
    QPainterPath area = line;
    area.lineTo(x(run.last().Step), plot.bottom());
    area.lineTo(x(run.first().Step - 1), plot.bottom());
    area.closeSubpath();
    p.fillPath(area, kFill);
    p.setPen(QPen(kLine, 1.5));
    p.drawPath(line);
  }
}

}  // namespace qv::desktop
