// The security rules editor: the Add Rule dialog (address check, the four line forms, messages,
// enabled boxes), the page's buttons, and rules.txt read and written through the window.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPointer>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>
#include <functional>
#include <memory>

#include "desktop/MainForm.h"
#include "desktop/Rule.h"
#include "desktop/RulesFile.h"
#include "tests/desktop/DesktopFixture.h"

using namespace qv::desktop;
using qv::desktop::test::Child;
using qv::desktop::test::TDesktopFixture;

namespace {

// Returns the item texts in list order, so comparisons also check the order.
QStringList Items(const QListWidget* list) {
  QStringList out;
  for (int i = 0; i < list->count(); ++i) out.append(list->item(i)->text());
  return out;
}

// The Add Rule dialog's controls, found by their names.
struct TRuleDialog {
  // D is declared before the control pointers, so it is set before their initializers call Child
  // on it.
  explicit TRuleDialog(TForm33* d) : D(d) {}
  TForm33* D;
  QRadioButton* RadioButton4 = Child<QRadioButton>(D, "RadioButton4");  // "All IPs"
  QRadioButton* RadioButton1 = Child<QRadioButton>(D, "RadioButton1");  // "Single IP"
  QRadioButton* RadioButton2 = Child<QRadioButton>(D, "RadioButton2");  // "CIDR Block"
  QRadioButton* RadioButton3 = Child<QRadioButton>(D, "RadioButton3");  // "IP Range"
  QLineEdit* singleip = Child<QLineEdit>(D, "singleip");
  QLineEdit* cidr1 = Child<QLineEdit>(D, "cidr1");
  QLineEdit* cidr2 = Child<QLineEdit>(D, "cidr2");
  QLineEdit* range1 = Child<QLineEdit>(D, "range1");
  QLineEdit* range2 = Child<QLineEdit>(D, "range2");
  QComboBox* RuleType = Child<QComboBox>(D, "RuleType");
  QPushButton* Button3 = Child<QPushButton>(D, "Button3");  // "Add Rule"
  QPushButton* Button2 = Child<QPushButton>(D, "Button2");  // "Cancel"
};

// The Security page's controls.
struct TRulesPage {
  // Page is declared first, so it is set before the Child lookups below use it. Each lookup is
  // scoped to the Security page.
  explicit TRulesPage(QWidget* window) : Page(Child<QWidget>(window, "TabSheet2ConfigSecurity")) {}
  QWidget* Page;
  QRadioButton* PolicyReject = Child<QRadioButton>(Page, "PolicyReject_radio");
  QRadioButton* PolicyAccept = Child<QRadioButton>(Page, "PolicyAccept_radio");
  // Looked up under Page, so these are the page's own Button2 and Button3, not the dialog's
  // buttons of the same names.
  QPushButton* Add = Child<QPushButton>(Page, "Button2");
  QPushButton* Clear = Child<QPushButton>(Page, "Button3");
  QPushButton* Edit = Child<QPushButton>(Page, "EditRule_btn");
  QPushButton* Delete = Child<QPushButton>(Page, "DeleteRule_btn");
  QListWidget* RulesList = Child<QListWidget>(Page, "RulesList");
  // The list's own actions: PageButtonsAddClearAndDelete shows Delete1 at index 0 and Edit1 at
  // index 1.
  QAction* Delete1 = Child<QAction>(Page, "Delete1");
  QAction* Edit1 = Child<QAction>(Page, "Edit1");
};

}  // namespace

class SecurityRulesTest : public QObject {
  Q_OBJECT
  std::unique_ptr<TDesktopFixture> fx;

  // Writes placeholder certificate and key files into the fixture folder. Each test here that
  // presses Button1Click calls it first.
  void MakeTlsFiles() const {
    fx->Write("default.cer", "certificate");
    fx->Write("default.key", "key");
  }

 private slots:
  // A new fixture for each test function and each data row, so files and recorded messages never
  // carry over.
  void init() { fx = std::make_unique<TDesktopFixture>(); }
  void cleanup() { fx.reset(); }

  void IsValidAddress_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << "192.168.1.5" << true;
    QTest::newRow("zeros") << "0.0.0.0" << true;
    QTest::newRow("top") << "255.255.255.255" << true;
    // Leading zeros pass the check and are kept as typed; see the "single with leading zeros" row.
    QTest::newRow("leading zeros kept") << "192.168.001.005" << true;
    QTest::newRow("part above 255") << "256.1.1.1" << false;
    QTest::newRow("last part above 255") << "1.2.3.256" << false;
    QTest::newRow("empty middle group") << "192..1.5" << false;
    QTest::newRow("empty first group") << ".168.1.5" << false;
    QTest::newRow("empty last group") << "192.168.1." << false;
    QTest::newRow("three parts") << "1.2.3" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("letters") << "a.b.c.d" << false;
    // Only the first four groups are checked, so the trailing ".5" is never looked at.
    QTest::newRow("rest after four numbers is not read") << "1.2.3.4.5" << true;
  }
  void IsValidAddress() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(TForm33::IsValidAddress(text), valid);
  }

  // Every case of the dialog: typed into the masked boxes like a user does.
  void AddRuleDialog_data() {
    QTest::addColumn<QString>("kind");  // all, single, cidr, range
    // -1 leaves the combo with no selection. Every kind then reports "Please select rule type."
    // and gives no rule.
    QTest::addColumn<int>("type");      // -1 none, 0 REJECT, 1 ACCEPT
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("rule");
    QTest::addColumn<QString>("message");
    QTest::newRow("accept all") << "all" << 1 << "" << "" << "ACCEPT 0.0.0.0" << "";
    // All IPs keeps singleip enabled, so the typed address lands in the box, yet the rule is still
    // 0.0.0.0.
    QTest::newRow("reject all ignores the single box") << "all" << 0 << "1.2.3.4" << "" << "REJECT 0.0.0.0" << "";
    QTest::newRow("single") << "single" << 0 << "192.168.1.5" << "" << "REJECT 192.168.1.5" << "";
    QTest::newRow("single with leading zeros") << "single" << 1 << "192.168.001.005" << ""
                                               << "ACCEPT 192.168.001.005" << "";
    QTest::newRow("single above 255") << "single" << 0 << "256.1.1.1" << "" << "" << "Invalid IP";
    QTest::newRow("single empty middle group") << "single" << 0 << "192..1.5" << "" << "" << "Invalid IP";
    QTest::newRow("single empty first group") << "single" << 0 << ".168.1.5" << "" << "" << "Invalid IP";
    QTest::newRow("single empty last group") << "single" << 0 << "192.168.1." << "" << "" << "Invalid IP";
    QTest::newRow("single empty") << "single" << 1 << "" << "" << "" << "Invalid IP";
    // For CIDR the number box holds the prefix length: 8 and 32 pass, 33 and empty fail with
    // "Invalid CIDR.".
    QTest::newRow("cidr") << "cidr" << 0 << "10.0.0.0" << "8" << "REJECT 10.0.0.0/8" << "";
    QTest::newRow("cidr 32") << "cidr" << 1 << "10.1.2.3" << "32" << "ACCEPT 10.1.2.3/32" << "";
    QTest::newRow("cidr 33") << "cidr" << 0 << "10.0.0.0" << "33" << "" << "Invalid CIDR.";
    QTest::newRow("cidr empty prefix") << "cidr" << 0 << "10.0.0.0" << "" << "" << "Invalid CIDR.";
    QTest::newRow("cidr bad address") << "cidr" << 0 << "10..0.0" << "8" << "" << "Invalid CIDR.";
    QTest::newRow("range") << "range" << 1 << "192.168.1.10" << "20" << "ACCEPT 192.168.1.10-20" << "";
    QTest::newRow("range empty end") << "range" << 1 << "192.168.1.10" << "" << "" << "Invalid Range.";
    QTest::newRow("range bad address") << "range" << 1 << "300.168.1.10" << "20" << "" << "Invalid Range.";
    QTest::newRow("no type, all") << "all" << -1 << "" << "" << "" << "Please select rule type.";
    QTest::newRow("no type, single") << "single" << -1 << "1.2.3.4" << "" << "" << "Please select rule type.";
    QTest::newRow("no type, cidr") << "cidr" << -1 << "10.0.0.0" << "8" << "" << "Please select rule type.";
    QTest::newRow("no type, range") << "range" << -1 << "1.2.3.4" << "5" << "" << "Please select rule type.";
  }
  void AddRuleDialog() {
    QFETCH(QString, kind);
    QFETCH(int, type);
    QFETCH(QString, address);
    QFETCH(QString, number);
    QFETCH(QString, rule);
    QFETCH(QString, message);
    TForm33 dialog;
    dialog.show();
    TRuleDialog d(&dialog);
    // A fresh dialog has All IPs checked and no type chosen. REJECT sits at index 0 and ACCEPT at
    // 1, which is what the type column's 0 and 1 select.
    QVERIFY(d.RadioButton4->isChecked());
    QCOMPARE(d.RuleType->currentIndex(), -1);
    QCOMPARE(d.RuleType->count(), 2);
    QCOMPARE(d.RuleType->itemText(0), QStringLiteral("REJECT"));
    QCOMPARE(d.RuleType->itemText(1), QStringLiteral("ACCEPT"));
    // The "all" and "single" kinds both type into singleip and have no number box.
    QLineEdit* addressBox = d.singleip;
    QLineEdit* numberBox = nullptr;
    if (kind == "single") d.RadioButton1->click();
    if (kind == "cidr") {
      d.RadioButton2->click();
      addressBox = d.cidr1;
      numberBox = d.cidr2;
    }
    if (kind == "range") {
      d.RadioButton3->click();
      addressBox = d.range1;
      numberBox = d.range2;
    }
    // keyClicks goes through the input mask key by key, as a user does. setText would bypass how
    // the mask places digits and dots.
    QTest::keyClicks(addressBox, address);
    if (numberBox) QTest::keyClicks(numberBox, number);
    d.RuleType->setCurrentIndex(type);
    QTest::mouseClick(d.Button3, Qt::LeftButton);
    // On success there is no message, RuleText holds the line, and the dialog is hidden with
    // Accepted. On failure there is exactly one "Error" message with no icon, owned by the dialog,
    // which stays open with RuleText empty.
    if (message.isEmpty()) {
      QVERIFY(fx->Messages.isEmpty());
      QCOMPARE(dialog.RuleText, rule);
      QVERIFY(!dialog.isVisible());
      QCOMPARE(dialog.result(), int(QDialog::Accepted));
    } else {
      QCOMPARE(fx->Messages.size(), 1);
      QCOMPARE(fx->Messages[0].Caption, QStringLiteral("Error"));
      QCOMPARE(fx->Messages[0].Text, message);
      QCOMPARE(fx->Messages[0].Icon, QMessageBox::NoIcon);
      QCOMPARE(fx->Messages[0].Owner, &dialog);
      QVERIFY(dialog.isVisible());
      QVERIFY(dialog.RuleText.isEmpty());
    }
  }

  void MaskedBoxesReadBackBlanksAndDots() {
    TForm33 dialog;
    dialog.show();
    TRuleDialog d(&dialog);
    d.RadioButton1->click();
    QTest::keyClicks(d.singleip, "10.1");
    // The mask always shows 15 characters: four groups of three plus three dots, 4 × 3 + 3 = 15.
    QCOMPARE(d.singleip->displayText().size(), 15);
    // text() keeps mask blanks and dots. The typed dot jumps to the second group, so "10.1" reads
    // back as "10.1.." once blanks are removed.
    QCOMPARE(d.singleip->text().remove(' '), QStringLiteral("10.1.."));
    QTest::keyClicks(d.singleip, "2345");  // a group takes at most three digits
    // After "10.1", the keys "2" and "3" fill group two to "123", and "4" and "5" spill into group
    // three, giving "10.123.45.".
    QCOMPARE(d.singleip->text().remove(' '), QStringLiteral("10.123.45."));
    d.RadioButton2->click();
    QTest::keyClicks(d.cidr2, "12x45");
    // The prefix box takes digits only, at most three: the x is dropped, 1, 2 and 4 fill it, and
    // the 5 has no room.
    QCOMPARE(d.cidr2->text().remove(' '), QStringLiteral("124"));
  }

  void RadioButtonsEnableTheirBoxes() {
    TForm33 dialog;
    TRuleDialog d(&dialog);
    struct Row {
      QRadioButton* Radio;
      bool Single, Cidr, Range;
    };
    // Each row is applied in turn, and All IPs, clicked last, enables singleip just like Single
    // IP.
    const Row rows[] = {{d.RadioButton1, true, false, false},
                        {d.RadioButton2, false, true, false},
                        {d.RadioButton3, false, false, true},
                        {d.RadioButton4, true, false, false}};
    // The starting state: only singleip is enabled.
    QVERIFY(d.singleip->isEnabled() && !d.cidr1->isEnabled() && !d.range1->isEnabled());
    // Text set while cidr1 is disabled must survive every enable and disable in the loop, as
    // checked after it.
    d.cidr1->setText("10.0.0.0");
    for (const Row& row : rows) {
      row.Radio->click();
      QVERIFY(row.Radio->isChecked());
      QCOMPARE(d.singleip->isEnabled(), row.Single);
      QCOMPARE(d.cidr1->isEnabled(), row.Cidr);
      QCOMPARE(d.cidr2->isEnabled(), row.Cidr);
      QCOMPARE(d.range1->isEnabled(), row.Range);
      QCOMPARE(d.range2->isEnabled(), row.Range);
      int checked = 0;
      // The four radios are exclusive: after every click exactly one is checked.
      for (QRadioButton* r : {d.RadioButton1, d.RadioButton2, d.RadioButton3, d.RadioButton4}) checked += r->isChecked();
      QCOMPARE(checked, 1);
    }
    QCOMPARE(d.cidr1->text().remove(' '), QStringLiteral("10.0.0.0"));  // disabling keeps the content
    QCOMPARE(dialog.size(), QSize(343, 181));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Add Rule"));
  }

  void CancelAfterAFailedAttemptGivesNoRule() {
    TForm33 dialog;
    TRuleDialog d(&dialog);
    QString rule = "unset";
    // AskRule does not return until the dialog closes. The zero-time timer fires inside its wait,
    // so the clicks run while the dialog is open.
    QTimer::singleShot(0, [&] {
      d.RadioButton1->click();
      QTest::keyClicks(d.singleip, "256.1.1.1");
      d.RuleType->setCurrentIndex(0);
      d.Button3->click();
      d.Button2->click();
    });
    rule = dialog.AskRule();
    // The failed attempt reported "Invalid IP", and the Cancel after it returns an empty rule, not
    // anything from the attempt.
    QCOMPARE(fx->Texts(), QStringList{"Invalid IP"});
    QVERIFY(rule.isEmpty());

    // Closing the window with a type chosen but without Add Rule also gives an empty rule.
    TForm33 closed;
    QTimer::singleShot(0, [&] {
      Child<QComboBox>(&closed, "RuleType")->setCurrentIndex(1);
      closed.close();
    });
    QVERIFY(closed.AskRule().isEmpty());
  }

  // "Add Rule" on the page opens a fresh dialog each time and appends what it returns; "Delete
  // Rule" (menu item or button) deletes the selected entry, "Clear" every entry.
  void PageButtonsAddClearAndDelete() {
    TForm3 w;
    TRulesPage page(&w);
    // Add opens the dialog modally and click() blocks until it closes. The answer is therefore
    // queued before each click and finds the dialog as the active modal widget. It also checks
    // that each dialog starts fresh.
    const auto answerDialog = [](int type, bool cancel) {
      QTimer::singleShot(0, [=] {
        auto* dialog = qobject_cast<TForm33*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        TRuleDialog d(dialog);
        QVERIFY(d.RadioButton4->isChecked());
        QCOMPARE(d.RuleType->currentIndex(), -1);
        QVERIFY(d.singleip->text().remove(' ').remove('.').isEmpty());
        d.RuleType->setCurrentIndex(type);
        (cancel ? d.Button2 : d.Button3)->click();
      });
    };
    answerDialog(1, false);
    page.Add->click();
    // The canceled second dialog adds nothing, so four clicks leave three entries.
    answerDialog(0, true);
    page.Add->click();
    answerDialog(0, false);
    page.Add->click();
    answerDialog(1, false);
    page.Add->click();
    QCOMPARE(Items(page.RulesList), (QStringList{"ACCEPT 0.0.0.0", "REJECT 0.0.0.0", "ACCEPT 0.0.0.0"}));

    // With nothing selected, both the menu item and the button leave all three entries.
    page.Delete1->trigger();  // nothing selected: nothing deleted
    page.Delete->click();
    QCOMPARE(page.RulesList->count(), 3);
    page.RulesList->item(0)->setSelected(true);
    page.Delete1->trigger();
    QCOMPARE(Items(page.RulesList), (QStringList{"REJECT 0.0.0.0", "ACCEPT 0.0.0.0"}));
    page.RulesList->item(1)->setSelected(true);
    page.Delete->click();
    QCOMPARE(Items(page.RulesList), QStringList{"REJECT 0.0.0.0"});
    QCOMPARE(page.RulesList->actions().value(0)->text(), QStringLiteral("Delete Rule"));
    QCOMPARE(page.RulesList->actions().value(1)->text(), QStringLiteral("Edit Rule"));

    // Clear empties the entries only: the policy radio set just before must stay checked.
    page.PolicyAccept->setChecked(true);
    page.Clear->click();
    QCOMPARE(page.RulesList->count(), 0);
    QVERIFY(page.PolicyAccept->isChecked());
    QVERIFY(fx->Messages.isEmpty());
  }

  // An entry is edited in place (button, menu item or F2), at most as long as a line is read,
  // and the edited line is what "Save" writes.
  void EditingARuleInPlace() {
    MakeTlsFiles();
    fx->UseClosedManagementPort();
    // The POLICY line sets the radio and is not an entry, so the list holds the two other lines as
    // rows 0 and 1.
    fx->Write("rules.txt", "POLICY ACCEPT\r\nREJECT 10.0.0.9\r\nDELAY 10.0.0.1 5\r\n");
    TForm3 w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Shows the Security page in the tree and the tab widget, so the list is visible and its
    // editor can become visible.
    Child<QTreeWidget>(&w, "TreeView1")->setCurrentItem(
        Child<QTreeWidget>(&w, "TreeView1")->findItems("Security", Qt::MatchExactly).value(0));
    Child<QTabWidget>(&w, "PageControl1")->setCurrentIndex(1);
    TRulesPage page(&w);
    // With no current row, Edit opens no editor named RuleEditor.
    page.Edit->click();  // nothing selected: no editor
    QVERIFY(!page.RulesList->findChild<QLineEdit*>("RuleEditor"));

    const auto editRow = [&](int row, const std::function<void()>& open, const QString& text) {
      page.RulesList->setCurrentRow(row);
      open();
      // The view deletes a closed editor later, from the event loop: hold it by a guarded pointer.
      QPointer<QLineEdit> editor;
      QTRY_VERIFY((editor = page.RulesList->findChild<QLineEdit*>("RuleEditor")) && editor->isVisible());
      // The editor is capped at the same length that limits each entry read from the file.
      QCOMPARE(editor->maxLength(), kRulesPieceLength);
      editor->selectAll();
      QTest::keyClicks(editor, text);
      QTest::keyClick(editor, Qt::Key_Return);
      // After Return the editor is either hidden or already deleted; the guarded pointer becomes
      // null on deletion.
      QTRY_VERIFY(!editor || !editor->isVisible());
    };
    editRow(0, [&] { page.Edit->click(); }, "REJECT 10.0.0.8");
    editRow(1, [&] { page.Edit1->trigger(); }, "DELAY 10.0.0.2 7");
    // F2 on the list opens the same in-place editor.
    editRow(0, [&] { QTest::keyClick(page.RulesList, Qt::Key_F2); }, "REJECT 10.0.0.0/24");
    QCOMPARE(Items(page.RulesList), (QStringList{"REJECT 10.0.0.0/24", "DELAY 10.0.0.2 7"}));
    w.Button1Click();
    // The saved file holds the edited rows in list order after the policy line.
    QCOMPARE(fx->Read("rules.txt"), QByteArray("POLICY ACCEPT\r\nREJECT 10.0.0.0/24\r\nDELAY 10.0.0.2 7\r\n"));
  }

  void ReadingRules_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QStringList>("entries");
    // The policy line is taken out wherever it stands, and the entries keep the order of the other
    // lines.
    QTest::newRow("policy line in the middle") << QByteArray("DELAY 10.0.0.1 5\r\nPOLICY ACCEPT\r\nREJECT 10.0.0.9\r\n")
                                               << true << QStringList{"DELAY 10.0.0.1 5", "REJECT 10.0.0.9"};
    QTest::newRow("lower-case policy is an entry") << QByteArray("policy accept\n") << false
                                                   << QStringList{"policy accept"};
    // In these rows every upper-case POLICY line is dropped from the entries, but only the exact
    // "POLICY ACCEPT" or "POLICY REJECT" sets the policy, and the last such line wins. Otherwise
    // it stays at reject.
    QTest::newRow("two spaces change nothing") << QByteArray("POLICY  ACCEPT\n") << false << QStringList{};
    QTest::newRow("unknown word changes nothing") << QByteArray("POLICY ALLOW\n") << false << QStringList{};
    QTest::newRow("last known policy decides") << QByteArray("POLICY ACCEPT\nPOLICY REJECT\nPOLICY OTHER\n") << false
                                               << QStringList{};
    QTest::newRow("empty lines are entries") << QByteArray("ACCEPT 1.2.3.4\r\n\r\n# note\r\n") << false
                                             << QStringList{"ACCEPT 1.2.3.4", "", "# note"};
    QTest::newRow("no line end at the end") << QByteArray("REJECT 1.2.3.4") << false << QStringList{"REJECT 1.2.3.4"};
    QTest::newRow("line of 255 is one piece") << QByteArray(255, 'x') + "\n" << false
                                              << QStringList{QString(255, 'x')};
    // A 300-character line is read as pieces of 255 and 300 - 255 = 45.
    QTest::newRow("longer lines come in pieces") << QByteArray(300, 'y') + "\n" << false
                                                 << QStringList{QString(255, 'y'), QString(45, 'y')};
    // An empty file gives reject and no entries, the same as a missing file.
    QTest::newRow("empty file") << QByteArray() << false << QStringList{};
  }
  void ReadingRules() {
    QFETCH(QByteArray, text);
    QFETCH(bool, accept);
    QFETCH(QStringList, entries);
    fx->Write("rules.txt", text);
    TForm3 w;
    TRulesPage page(&w);
    QCOMPARE(page.PolicyAccept->isChecked(), accept);
    QCOMPARE(page.PolicyReject->isChecked(), !accept);
    QCOMPARE(Items(page.RulesList), entries);
  }

  // The acceptance example: the policy moves to the top, every other line stays as it was.
  void SaveRoundTrips() {
    MakeTlsFiles();
    struct Case {
      QByteArray Before, After;
    };
    // Saving writes the policy line first, then every entry in order, each ending in CRLF, so LF
    // input comes back with CRLF. With no recognised policy line the radio's reject is written,
    // and a malformed POLICY line is not kept.
    const Case cases[] = {
        {"DELAY 10.0.0.1 5\r\nPOLICY ACCEPT\r\nREJECT 10.0.0.9\r\n",
         "POLICY ACCEPT\r\nDELAY 10.0.0.1 5\r\nREJECT 10.0.0.9\r\n"},
        {"REJECT 1.1.1.1\n\nLIMITMAX 1.1.1.1 4\npolicy accept\n",
         "POLICY REJECT\r\nREJECT 1.1.1.1\r\n\r\nLIMITMAX 1.1.1.1 4\r\npolicy accept\r\n"},
        {"POLICY  ACCEPT\r\nACCEPT 10.0.0.0/8\r\n", "POLICY REJECT\r\nACCEPT 10.0.0.0/8\r\n"},
    };
    for (const Case& c : cases) {
      fx->Write("rules.txt", c.Before);
      // Each case builds a new window, which reads rules.txt as it is constructed.
      TForm3 w;
      w.Button1Click();
      QCOMPARE(fx->Read("rules.txt"), c.After);
    }
  }

  void ClearThenSaveLeavesOnlyThePolicy() {
    MakeTlsFiles();
    fx->Write("rules.txt", "POLICY ACCEPT\r\nREJECT 10.0.0.9\r\nDELAY 1.2.3.4 5\r\n");
    TForm3 w;
    // The page helper only looks controls up, so a temporary is enough to press Clear.
    TRulesPage(&w).Clear->click();
    w.Button1Click();
    QCOMPARE(fx->Read("rules.txt"), QByteArray("POLICY ACCEPT\r\n"));
  }

  void MissingRulesFileGivesDefaults() {
    TForm3 w;
    TRulesPage page(&w);
    // A missing rules.txt gives reject, no entries and no message.
    QVERIFY(page.PolicyReject->isChecked());
    QCOMPARE(page.RulesList->count(), 0);
    QVERIFY(fx->Messages.isEmpty());
  }

  // An unwritable rules file is not reported; gc.xml is written and the notice shown all the same.
  void UnwritableRulesFileIsNotReported() {
    MakeTlsFiles();
    // A folder named rules.txt makes writing the rules file fail.
    QVERIFY(QDir(fx->Home()).mkdir("rules.txt"));
    TForm3 w;
    w.Button1Click();
    // The last message is still the Information notice, not an error about the rules.
    QCOMPARE(fx->Messages.last().Caption, QStringLiteral("Information"));
    QVERIFY(QFile::exists(fx->File("gc.xml")));
  }

  // Lines another tool wrote in an 8-bit code page, broken sequences and characters outside the
  // first plane are saved exactly as read, also where a long line is read in pieces.
  void SaveKeepsEveryByteOfUntouchedLines_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("windows-1252 comment") << QByteArray("# R\xe9seau du si\xe8ge");
    QTest::newRow("UTF-8 beside stray bytes") << QByteArray("# caf\xc3\xa9 \xff\xfe \xc3 \xe2\x82 \x80");
    QTest::newRow("overlong and surrogate forms") << QByteArray("# \xc0\xaf \xe0\x80\xaf \xed\xa0\x80 \xf4\x90\x80\x80");
    // Puts a four-byte sequence right after 254 one-byte characters, so it falls where the
    // 255-character piece boundary lies.
    QTest::newRow("pair across the 255th character") << QByteArray(254, 'a') + "\xf0\x9f\x98\x80" + QByteArray(10, 'b');
    QTest::newRow("stray byte as the 255th") << QByteArray(254, 'a') + "\xe9" + QByteArray(10, 'b');
  }
  void SaveKeepsEveryByteOfUntouchedLines() {
    QFETCH(QByteArray, line);
    TRulesContent content;
    // Parses and formats directly, without a window, so only the rules file code is checked.
    ParseRulesText("POLICY ACCEPT\r\n" + line + "\r\nREJECT 10.0.0.9\r\n", content);
    const QByteArray saved = FormatRulesFile(content);
    QByteArray joined = saved;
    // A long line may be saved as several pieces. Removing every CRLF compares the bytes alone,
    // wherever the breaks fall.
    joined.replace("\r\n", "");
    QCOMPARE(joined, "POLICY ACCEPT" + line + "REJECT 10.0.0.9");
    // However the bytes were decoded, no piece may exceed the piece length.
    for (const QString& entry : content.Entries) QVERIFY(entry.size() <= kRulesPieceLength);
  }

  void RulesFileFormat() {
    TRulesContent content;
    content.AcceptAll = true;
    content.Entries = {"REJECT 10.0.0.9", "", "DELAY 1.2.3.4 5"};
    // AcceptAll writes "POLICY ACCEPT" first, and the empty entry becomes an empty CRLF line.
    QCOMPARE(FormatRulesFile(content), QByteArray("POLICY ACCEPT\r\nREJECT 10.0.0.9\r\n\r\nDELAY 1.2.3.4 5\r\n"));
    TRulesContent back;
    // Parsing the formatted text must give back the same policy and entries, including the empty
    // one.
    ParseRulesText(FormatRulesFile(content), back);
    QCOMPARE(back.AcceptAll, true);
    QCOMPARE(back.Entries, content.Entries);
  }
};

QTEST_MAIN(SecurityRulesTest)
#include "SecurityRulesTest.moc"
