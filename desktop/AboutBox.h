// AboutBox: TAboutBox, the about box that also serves as the start-up splash. As a splash its
// 3000 ms timer closes it; from the Help menu the timer stays off and the user closes it.
#pragma once
#include <QDialog>

class QKeyEvent;
class QShowEvent;
class QTimer;

namespace qv::desktop {

class TAboutBox : public QDialog {
  Q_OBJECT
 public:
  explicit TAboutBox(QWidget* parent = nullptr);
  QTimer* Timer1;  // 3000 ms, disabled at creation
  void Timer1Timer();

 protected:
  void keyPressEvent(QKeyEvent* event) override;  // no key closes it: only the close box does
  void showEvent(QShowEvent* event) override;     // centred on the desktop, not on its owner
};

}  // namespace qv::desktop
