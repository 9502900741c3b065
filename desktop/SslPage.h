// SslPage: the "SSL" configuration page: the TLS key and certificate files, each with a browse
// button that uses the open-file dialog.
#pragma once
#include "desktop/Widgets.h"

class QLineEdit;
class QToolButton;

namespace qv::desktop {

class TSslPage : public TConfigPage {
  Q_OBJECT
 public:
  explicit TSslPage(QWidget* parent = nullptr);
  QLineEdit* KeyFile_txt;
  QLineEdit* CertFile_txt;
  QToolButton* SpeedButton6;  // browse for the key
  QToolButton* SpeedButton7;  // browse for the certificate
  void SpeedButton6Click();
  void SpeedButton7Click();
};

class TDatabasePage : public TConfigPage {
  Q_OBJECT
 public:
  explicit TDatabasePage(QWidget* parent = nullptr);
};

}  // namespace qv::desktop
