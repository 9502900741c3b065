/*
 * Builds a fixed-size dialog: a sunken panel with the program picture on the left and the product
 * name and version stacked on the right, centred vertically by stretches. A single-shot 3000 ms
 * timer is created here but not started, and closes the dialog when it fires, so showing the box
 * as a splash needs that timer started by its caller. The window is centred on its screen each
 * time it is shown.
 */
#include "desktop/AboutBox.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "desktop/DesktopTexts.h"

namespace qv::desktop {
namespace {

QFont ProductFont() {
  QFont font;
  font.setFamilies({QStringLiteral("Impact"), QStringLiteral("Haettenschweiler"), QStringLiteral("Anton"),
                    QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("Liberation Sans Narrow")});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(32);
  // Impact is a heavy face by itself; a stand-in needs the bold weight to look alike.
  if (QFontInfo(font).family() != QLatin1String("Impact")) font.setBold(true);
  return font;
}

}  // namespace

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent) {
  InitDesktopResources();
  setObjectName(QStringLiteral("AboutBox"));
  setWindowTitle(QStringLiteral("About"));
  // The fixed-size hint and the lack of minimise and maximise buttons keep the box at the size set
  // below.
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setFont(DesktopFont());
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(233, 233, 233));
  setPalette(pal);
  setFixedSize(486, 309);

  auto* panel = new QFrame(this);
  panel->setObjectName(QStringLiteral("Panel1"));
  panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  panel->setLineWidth(1);

  auto* picture = new QLabel(panel);
  picture->setObjectName(QStringLiteral("ProgramIcon"));
  picture->setPixmap(QPixmap(QStringLiteral(":/pixmaps/program.png")));
  picture->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

  auto* product = new QLabel(QStringLiteral("Quorvane"), panel);
  product->setObjectName(QStringLiteral("ProductName"));
  product->setFont(ProductFont());
  auto* version = new QLabel(QStringLiteral("Cloud Server Version 0.1 (beta)"), panel);
  version->setObjectName(QStringLiteral("Version"));

  auto* texts = new QVBoxLayout;
  texts->addStretch();
  texts->addWidget(product);
  texts->addWidget(version);
  texts->addStretch();
  auto* inner = new QHBoxLayout(panel);
  inner->setContentsMargins(16, 16, 16, 16);
  inner->setSpacing(16);
  inner->addWidget(picture, 0, Qt::AlignVCenter);
  inner->addLayout(texts, 1);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->addWidget(panel);

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(3000);
  Timer1->setSingleShot(true);
  // A precise timer keeps the close near the 3000 ms mark instead of letting the system coarsen
  // the interval.
  Timer1->setTimerType(Qt::PreciseTimer);
  connect(Timer1, &QTimer::timeout, this, &TAboutBox::Timer1Timer);
}

void TAboutBox::Timer1Timer() { close(); }

void TAboutBox::keyPressEvent(QKeyEvent* event) {
  // Escape is accepted and dropped so QDialog never rejects the dialog on it; every other key goes
  // on to QDialog's own handling.
  if (event->key() == Qt::Key_Escape) return event->accept();
  QDialog::keyPressEvent(event);
}

void TAboutBox::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Centres on the screen's available area, which leaves out taskbars; nothing moves when no
  // screen is known.
  if (const QScreen* desktop = screen()) move(desktop->availableGeometry().center() - rect().center());
}

}  // namespace qv::desktop
