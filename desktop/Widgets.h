// Widgets: small building blocks shared by the desktop's pages: the dark blue page banner, the
// link label of the service tab and the digit key filter of the number boxes.
#pragma once
#include <QFrame>
#include <QLabel>
#include <QObject>
#include <QWidget>

class QLineEdit;

namespace qv::desktop {

// Dark blue panel with a bold white title and a white subtitle.
class TBanner : public QFrame {
  Q_OBJECT
 public:
  TBanner(const QString& title, const QString& subtitle, QWidget* parent = nullptr);
  QLabel* Title;
  QLabel* Subtitle;
};

// A label that acts as a link: navy, underlined, hand cursor; greyed and inert when disabled.
class TLinkLabel : public QLabel {
  Q_OBJECT
 public:
  explicit TLinkLabel(const QString& text, QWidget* parent = nullptr);
 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void UpdateLook();
};

// Key filter of the number boxes: a typed character passes when it is a digit, backspace (8) or
// delete (127); every other typed character is dropped. Keys without text, the window keys (Tab,
// Return, Escape) and shortcuts (with Ctrl) pass, so pasting is not filtered.
class TDigitKeyFilter : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  static bool Passes(QChar c);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

void InstallDigitFilter(QLineEdit* box);

// A status line of a page: plain, or dark red for a failure or refusal.
void ShowStatus(QLabel* label, const QString& text, bool error);

}  // namespace qv::desktop
