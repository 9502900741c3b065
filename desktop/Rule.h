// Rule: the Add Rule dialog TForm33. It builds one "REJECT" or "ACCEPT" line of rules.txt from
// an address choice (all addresses, one address, a CIDR block or a last-part range) and hands it
// back through AskRule; the line is empty when no rule was built.
#pragma once
#include <QDialog>
#include <QString>

class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace qv::desktop {

class TForm33 : public QDialog {
  Q_OBJECT
 public:
  explicit TForm33(QWidget* parent = nullptr);

  // Shows the dialog modally and returns RuleText.
  QString AskRule();
  // Two dots in a row: no. Otherwise "%d.%d.%d.%d" read as scanf reads it: four numbers, each at most 255.
  static bool IsValidAddress(const QString& text);

  QString RuleText;

  void RadioButton1Click();
  void RadioButton2Click();
  void RadioButton3Click();
  void RadioButton4Click();
  void Button3Click();  // "Add Rule"
  void Button2Click();  // "Cancel"

 private:
  QRadioButton* RadioButton4;  // "All IPs"
  QRadioButton* RadioButton1;  // "Single IP"
  QRadioButton* RadioButton2;  // "CIDR Block"
  QRadioButton* RadioButton3;  // "IP Range"
  QLineEdit* singleip;
  QLineEdit* cidr1;
  QLineEdit* cidr2;
  QLineEdit* range1;
  QLineEdit* range2;
  QComboBox* RuleType;
  QPushButton* Button3;
  QPushButton* Button2;

  void EnableBoxes(bool single, bool cidr, bool range);
  // The rule built from the boxes, or an empty text after showing the failing check's message.
  QString BuildRule();
};

}  // namespace qv::desktop
