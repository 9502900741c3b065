// SslPage: the "SSL" configuration page: the TLS key and certificate files, each with a browse
// button that uses the open-file dialog; and the "Database" page, which has no settings.
#pragma once
#include "desktop/ConfigPage.h"

class QLineEdit;
class QToolButton;

namespace qv::desktop {

class TSslPage : public TConfigPage {
  Q_OBJECT
 public:
  explicit TSslPage(QWidget* parent = nullptr);

  void LoadDefaults(const TConfigDefaults& defaults) override;
  void Load(const TConfigSection& section) override;
  void Store(TConfigValues& values) const override;
  QString Check() override;  // an empty box passes; a named file must exist

  void SpeedButton6Click();  // browse for the key
  void SpeedButton7Click();  // browse for the certificate

 private:
  QLineEdit* KeyFile_txt;
  QLineEdit* CertFile_txt;
  QToolButton* SpeedButton6;
  QToolButton* SpeedButton7;
  TConfigDefaults defaults_;
};

class TDatabasePage : public TConfigPage {
  Q_OBJECT
 public:
  explicit TDatabasePage(QWidget* parent = nullptr);
};

}  // namespace qv::desktop
