// SecurityPage: the "Security" configuration page. It shows the default connection policy as two
// radio buttons and every other line of rules.txt as one list entry; new entries come from the
// Add Rule dialog (TForm33). LoadRules and SaveRules move the page to and from the file.
#pragma once
#include "desktop/RulesFile.h"
#include "desktop/Widgets.h"

class QAction;
class QListWidget;
class QPushButton;
class QRadioButton;

namespace qv::desktop {

class TSecurityPage : public TConfigPage {
  Q_OBJECT
 public:
  explicit TSecurityPage(QWidget* parent = nullptr);
  QRadioButton* PolicyReject_radio;
  QRadioButton* PolicyAccept_radio;
  QPushButton* Button2;  // "Add Rule"
  QPushButton* Button3;  // "Clear"
  QListWidget* RulesList;
  QAction* Delete1;      // "Delete Rule"

  void LoadRules(const QString& path);
  void SaveRules(const QString& path) const;  // failures are not reported
  TRulesContent Content() const;
  void SetContent(const TRulesContent& content);

  void Button2Click();
  void Button3Click();
  void Delete1Click();
};

}  // namespace qv::desktop
