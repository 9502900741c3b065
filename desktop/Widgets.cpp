/*
 * Provides small shared widgets and helpers: a dark banner with a bold title, a label that looks
 * and acts like an underlined link, a key filter that lets only digits and a few editing keys into
 * a line edit, and a helper that shows status text in red for errors.
 */
#include "desktop/Widgets.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace qv::desktop {

TBanner::TBanner(const QString& title, const QString& subtitle, QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("Banner"));
  // Without auto-fill the dark Window colour would not be painted behind the labels.
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(0x0A, 0x24, 0x6A));
  pal.setColor(QPalette::WindowText, Qt::white);
  setPalette(pal);
  Title = new QLabel(title, this);
  Title->setObjectName(QStringLiteral("BannerTitle"));
  QFont bold = Title->font();
  bold.setBold(true);
  bold.setPointSize(bold.pointSize() + 2);
  Title->setFont(bold);
  Subtitle = new QLabel(subtitle, this);
  Subtitle->setObjectName(QStringLiteral("BannerSubtitle"));
  // The labels take the same palette, so their text is white on the banner.
  for (QLabel* label : {Title, Subtitle}) label->setPalette(pal);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 6, 10, 6);
  layout->setSpacing(1);
  layout->addWidget(Title);
  layout->addWidget(Subtitle);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

TLinkLabel::TLinkLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  UpdateLook();
}

void TLinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  // Emits only if the release is inside the label, so pressing and dragging off it does not count
  // as a click.
  if (isEnabled() && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    emit clicked();
  }
  QLabel::mouseReleaseEvent(event);
}

void TLinkLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  // The grey text and arrow cursor follow the enabled state whenever it changes.
  if (event->type() == QEvent::EnabledChange) UpdateLook();
}

void TLinkLabel::UpdateLook() {
  QFont f = font();
  f.setUnderline(true);
  setFont(f);
  QPalette pal = palette();
  pal.setColor(QPalette::Active, QPalette::WindowText, QColor(Qt::darkBlue));
  pal.setColor(QPalette::Inactive, QPalette::WindowText, QColor(Qt::darkBlue));
  pal.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0xA0, 0xA0, 0xA0));
  setPalette(pal);
  setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

bool TDigitKeyFilter::Passes(QChar c) {
  // Passes digits, backspace (8) and delete (127).
  return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c.unicode() == 8 || c.unicode() == 127;
}

bool TDigitKeyFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const QString text = key->text();
    // Key presses with Ctrl or Meta are not filtered, so shortcuts still reach the box.
    const bool shortcut = key->modifiers() & (Qt::ControlModifier | Qt::MetaModifier);
    // Tab, Return and Escape keep their meaning in the window; printable characters are filtered.
    if (!shortcut && !text.isEmpty() && text.front().isPrint() && !Passes(text.front())) return true;
  }
  return QObject::eventFilter(watched, event);
}

// The filter is parented to the box and is deleted with it.
void InstallDigitFilter(QLineEdit* box) { box->installEventFilter(new TDigitKeyFilter(box)); }

void ShowStatus(QLabel* label, const QString& text, bool error) {
  label->setText(text);
  // An empty style sheet restores the default colour.
  label->setStyleSheet(error ? QStringLiteral("color: #C00000;") : QString());
}

}  // namespace qv::desktop
