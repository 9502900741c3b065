// GeneralPage: the "General" configuration page: the connection limit and the log folder.
#pragma once
#include "desktop/ConfigPage.h"

class QLineEdit;
class QToolButton;

namespace qv::desktop {

class TGeneralPage : public TConfigPage {
  Q_OBJECT
 public:
  explicit TGeneralPage(QWidget* parent = nullptr);

  void LoadDefaults(const TConfigDefaults& defaults) override;
  void Load(const TConfigSection& section) override;
  void Store(TConfigValues& values) const override;
  QString Check() override;

  void LogFolderBrowseClick();  // opens a folder chooser

 private:
  QLineEdit* MaxCon_txt;
  QLineEdit* DefaultLogFolder_txt;
  QToolButton* logFolderBrowse_;
  QString defaultLogFolder_;
};

}  // namespace qv::desktop
