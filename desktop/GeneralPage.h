// GeneralPage: the "General" configuration page: the connection limit and the log folder.
#pragma once
#include "desktop/Widgets.h"

class QLineEdit;
class QToolButton;

namespace qv::desktop {

class TGeneralPage : public TConfigPage {
  Q_OBJECT
 public:
  explicit TGeneralPage(QWidget* parent = nullptr);
  QLineEdit* MaxCon_txt;
  QLineEdit* DefaultLogFolder_txt;
  QToolButton* LogFolderBrowse;
  void LogFolderBrowseClick();  // opens a folder chooser
};

}  // namespace qv::desktop
