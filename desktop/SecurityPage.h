// SecurityPage: the "Security" configuration page. It shows the default connection policy as two
// radio buttons and every other line of rules.txt as one list entry; new entries come from the
// Add Rule dialog (TForm33), and an entry can be edited in place or deleted. LoadRules and
// SaveRules move the page to and from the file.
#pragma once
#include "desktop/ConfigPage.h"
#include "desktop/RulesFile.h"

class QAction;
class QListWidget;
class QPushButton;
class QRadioButton;

namespace qv::desktop {

class TSecurityPage : public TConfigPage {
  Q_OBJECT
 public:
  explicit TSecurityPage(QWidget* parent = nullptr);

  void LoadRules(const QString& path);
  void SaveRules(const QString& path) const;  // failures are not reported
  // The question to ask before saving rules that let no client in ("Reject All" and no ACCEPT
  // entry), or an empty text when there is nothing to ask.
  QString SaveQuestion() const;

  void Button2Click();  // "Add Rule"
  void Button3Click();  // "Clear"
  void Delete1Click();  // "Delete Rule"
  void EditRuleClick();  // "Edit Rule": the selected entry becomes editable in place

 private:
  TRulesContent Content() const;
  void SetContent(const TRulesContent& content);

  QRadioButton* PolicyReject_radio;
  QRadioButton* PolicyAccept_radio;
  QPushButton* Button2;
  QPushButton* Button3;
  QPushButton* editButton_;
  QPushButton* deleteButton_;
  QListWidget* RulesList;
  QAction* Delete1;
  QAction* edit_;
};

}  // namespace qv::desktop
