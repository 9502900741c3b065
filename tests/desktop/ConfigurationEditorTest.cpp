// The configuration editor: defaults and gc.xml loading, the address lists, the key filters, the
// "Save" checks with their messages, the file written, the management target and the rules
// reload signal that follows a save.
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDir>
#include <QHostAddress>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QXmlStreamReader>
#include <QtTest>
#include <functional>
#include <memory>
#include <tuple>

#include "desktop/MainForm.h"
#include "desktop/SystemAddresses.h"
#include "tests/desktop/DesktopFixture.h"
#include "tests/desktop/FakeManagementServer.h"

using namespace qv::desktop;
using qv::desktop::test::Child;
using qv::desktop::test::kDefaultPassword;
using qv::desktop::test::Items;
using qv::desktop::test::TDesktopTest;
using qv::desktop::test::TFakeManagementServer;

namespace {

// Every element of an XML text as "path=text" (path from below the document element, e.g.
// "ACC/IP=0.0.0.0"), in document order; sections as "ACC" without text.
QStringList Elements(const QByteArray& xml) {
  // Walks the XML with a path stack. A start element two deep, such as ACC under the document
  // element, adds its name; the end of an element three deep adds path=text, text being all its
  // non-white character runs. For <global><ACC><port>88</port></ACC></global> the result is ACC,
  // ACC/port=88; an empty element gives ACC/cert=.
  QXmlStreamReader reader(xml);
  QStringList out;
  QStringList path;
  QString text;
  while (!reader.atEnd()) {
    reader.readNext();
    if (reader.isStartElement()) {
      path.append(reader.name().toString());
      text.clear();
      if (path.size() == 2) out.append(path.mid(1).join('/'));
    } else if (reader.isCharacters() && !reader.isWhitespace()) {
      text += reader.text();
    } else if (reader.isEndElement()) {
      if (path.size() == 3) out.append(path.mid(1).join('/') + '=' + text);
      path.removeLast();
      text.clear();
    }
  }
  // A parse error is appended as a last entry, so a comparison against an expected list fails and
  // shows the error.
  if (reader.hasError()) out.append("ERROR " + reader.errorString());
  return out;
}

// Keeps, in order, the entries that begin with the prefix; ACC/IP picks out each ACC address as
// ACC/IP=value.
QStringList Filter(const QStringList& elements, const QString& prefix) {
  QStringList out;
  for (const QString& e : elements)
    if (e.startsWith(prefix)) out.append(e);
  return out;
}

// The main window with its configuration fields, found by their names.
struct TEditor {
  TForm3 W;
  QLineEdit* lport = Child<QLineEdit>(&W, "lport");
  QLineEdit* mport = Child<QLineEdit>(&W, "mport");
  QLineEdit* MaxCon = Child<QLineEdit>(&W, "MaxCon_txt");
  QLineEdit* LogDir = Child<QLineEdit>(&W, "DefaultLogFolder_txt");
  QLineEdit* Pass = Child<QLineEdit>(&W, "ServerPass_txt");
  QLineEdit* Confirm = Child<QLineEdit>(&W, "ConfirmServerPass_txt");
  QLineEdit* Key = Child<QLineEdit>(&W, "KeyFile_txt");
  QLineEdit* Cert = Child<QLineEdit>(&W, "CertFile_txt");
  QListWidget* SystemIPS = Child<QListWidget>(&W, "SystemIPS");
  QListWidget* SelectedIPs = Child<QListWidget>(&W, "SelectedIPs");
  QListWidget* SystemIPS2 = Child<QListWidget>(&W, "SystemIPS2");
  QListWidget* SelectedIPs2 = Child<QListWidget>(&W, "SelectedIPs2");
  QCheckBox* ActivateOnAll = Child<QCheckBox>(&W, "ActivateOnAll_chk");
  QCheckBox* ActivateOnAll2 = Child<QCheckBox>(&W, "ActivateOnAll_chk2");
  QToolButton* ToSelected2 = Child<QToolButton>(&W, "SpeedButton3");
  QToolButton* ToSystem2 = Child<QToolButton>(&W, "SpeedButton4");
  QTabWidget* PageControl1 = Child<QTabWidget>(&W, "PageControl1");
  QTimer* Timer3 = Child<QTimer>(&W, "Timer3");
  QRadioButton* PolicyAccept = Child<QRadioButton>(&W, "PolicyAccept_radio");
  QListWidget* RulesList = Child<QListWidget>(&W, "RulesList");

  // Sets both boxes, so the save's password and confirmation checks pass with the new value.
  void SetPassword(const QString& password) {
    Pass->setText(password);
    Confirm->setText(password);
  }
};

}  // namespace

class ConfigurationEditorTest : public TDesktopTest {
  Q_OBJECT

  // What a save that goes through shows: the question about rules that let no client in when
  // they are the default ones, then the notice.
  QStringList Captions() const {
    QStringList out;
    for (const auto& m : fx->Messages) out.append(m.Caption);
    return out;
  }

 private slots:
  void FirstStartWithoutConfigurationFile() {
    TEditor e;
    // Checks both address panes: the application one and the management one.
    for (auto [system, selected, all] : {std::tuple{e.SystemIPS, e.SelectedIPs, e.ActivateOnAll},
                                         std::tuple{e.SystemIPS2, e.SelectedIPs2, e.ActivateOnAll2}}) {
      // Without gc.xml only loopback is selected, it is taken out of the system list, and the
      // all-addresses box is clear.
      QCOMPARE(Items(selected), QStringList{"127.0.0.1"});
      QVERIFY(!Items(system).contains("127.0.0.1"));
      QVERIFY(!all->isChecked());
    }
    QCOMPARE(e.Pass->text(), QString(kDefaultPassword));
    QCOMPARE(e.Confirm->text(), QString(kDefaultPassword));
    for (QLineEdit* box : {e.Pass, e.Confirm}) {
      QCOMPARE(box->echoMode(), QLineEdit::Password);
      // The masking character the style reports for each password box must be an asterisk.
      QCOMPARE(box->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, box), int('*'));
    }
    QCOMPARE(e.LogDir->text(), fx->File("logs"));
    QCOMPARE(e.Cert->text(), fx->File("default.cer"));
    QCOMPARE(e.Key->text(), fx->File("default.key"));
    QCOMPARE(e.lport->text(), QStringLiteral("88"));
    QCOMPARE(e.mport->text(), QStringLiteral("1011"));
    QCOMPARE(e.MaxCon->text(), QStringLiteral("0"));
    // Default management target: loopback, port 1011 and the default password; the live target
    // starts equal to it.
    QCOMPARE(e.W.ManagementTarget(), (TManagementTarget{"127.0.0.1", 1011, kDefaultPassword}));
    QCOMPARE(e.W.LiveTarget(), e.W.ManagementTarget());
    // Starting alone writes no configuration file.
    QVERIFY(!QFile::exists(fx->File("gc.xml")));
  }

  void SystemListsHoldThisMachinesAddresses() {
    // Every address listed must be IPv4 and loopback must be among them.
    const QStringList system = SystemAddresses();
    QVERIFY(system.contains("127.0.0.1"));
    for (const QString& a : system) QVERIFY2(QHostAddress(a).protocol() == QAbstractSocket::IPv4Protocol, qPrintable(a));
    // A file with no IP elements selects nothing, so both system lists hold every address, in the
    // order SystemAddresses gives.
    fx->Write("gc.xml", "<global><ACC><port>88</port></ACC></global>");
    TEditor e;
    QCOMPARE(Items(e.SystemIPS), system);
    QCOMPARE(Items(e.SystemIPS2), system);
  }

  void ActivateOnAllTickAndClear() {
    fx->MakeTlsFiles();
    TEditor e;
    const QStringList systemBefore = Items(e.SystemIPS);
    // Clicks five pixels in from the left edge, on the check indicator rather than the label text.
    QTest::mouseClick(e.ActivateOnAll, Qt::LeftButton, {}, QPoint(5, e.ActivateOnAll->height() / 2));
    QVERIFY(e.ActivateOnAll->isChecked());
    QCOMPARE(Items(e.SelectedIPs), QStringList{"0.0.0.0"});
    QCOMPARE(Items(e.SystemIPS), systemBefore);
    e.W.Button1Click();
    QCOMPARE(Filter(Elements(fx->Read("gc.xml")), "ACC/IP"), QStringList{"ACC/IP=0.0.0.0"});

    // Clearing the box empties the selection and refills the system list with every address; a
    // save then writes no ACC address and leaves the management address alone.
    e.ActivateOnAll->setChecked(false);
    QVERIFY(Items(e.SelectedIPs).isEmpty());
    QCOMPARE(Items(e.SystemIPS), SystemAddresses());
    e.W.Button1Click();
    QVERIFY(Filter(Elements(fx->Read("gc.xml")), "ACC/IP").isEmpty());
    QCOMPARE(Filter(Elements(fx->Read("gc.xml")), "Management/IP"), QStringList{"Management/IP=127.0.0.1"});
  }

  void MoveButtonsMoveTheSelectedEntry() {
    TEditor e;
    e.SystemIPS2->clear();
    e.SystemIPS2->addItems({"10.1.1.1", "10.2.2.2", "10.3.3.3"});
    e.SystemIPS2->item(1)->setSelected(true);
    e.ToSelected2->click();
    QCOMPARE(Items(e.SystemIPS2), (QStringList{"10.1.1.1", "10.3.3.3"}));
    QCOMPARE(Items(e.SelectedIPs2), (QStringList{"127.0.0.1", "10.2.2.2"}));
    e.SelectedIPs2->item(0)->setSelected(true);
    e.ToSystem2->click();
    QCOMPARE(Items(e.SelectedIPs2), QStringList{"10.2.2.2"});
    QCOMPARE(Items(e.SystemIPS2), (QStringList{"10.1.1.1", "10.3.3.3", "127.0.0.1"}));
    e.ToSystem2->click();  // nothing selected: nothing moves
    QCOMPARE(Items(e.SelectedIPs2), QStringList{"10.2.2.2"});
    // The box does not lock the lists.
    e.ActivateOnAll2->setChecked(true);
    e.SystemIPS2->item(0)->setSelected(true);
    e.ToSelected2->click();
    QCOMPARE(Items(e.SelectedIPs2), (QStringList{"0.0.0.0", "10.1.1.1"}));
  }

  void LoadingTakesTheLastManagementAddressAsTarget() {
    // An XML declaration, CRLF line ends and the order of elements inside Management are all
    // accepted; both ACC addresses and both management addresses are listed.
    fx->Write("gc.xml",
              "<?xml version=\"1.0\"?>\r\n<global>\r\n<ACC><port>8443</port><maxcon>25</maxcon>"
              "<logdir>/var/log/q</logdir><cert>/etc/q/c.cer</cert><key>/etc/q/k.key</key>"
              "<IP>127.0.0.1</IP><IP>192.0.2.7</IP></ACC>\r\n"
              "<Management><IP>127.0.0.1</IP><port>2011</port><password>s3cret</password><IP>10.0.0.5</IP>"
              "</Management>\r\n</global>\r\n");
    TEditor e;
    QVERIFY2(fx->Messages.isEmpty(), qPrintable(fx->Texts().join('|')));
    QCOMPARE(e.lport->text(), QStringLiteral("8443"));
    QCOMPARE(e.MaxCon->text(), QStringLiteral("25"));
    QCOMPARE(e.LogDir->text(), QStringLiteral("/var/log/q"));
    QCOMPARE(e.Cert->text(), QStringLiteral("/etc/q/c.cer"));
    QCOMPARE(e.Key->text(), QStringLiteral("/etc/q/k.key"));
    QCOMPARE(Items(e.SelectedIPs), (QStringList{"127.0.0.1", "192.0.2.7"}));
    QVERIFY(!Items(e.SystemIPS).contains("127.0.0.1"));
    QCOMPARE(Items(e.SelectedIPs2), (QStringList{"127.0.0.1", "10.0.0.5"}));
    QCOMPARE(e.mport->text(), QStringLiteral("2011"));
    QCOMPARE(e.Pass->text(), QStringLiteral("s3cret"));
    QCOMPARE(e.Confirm->text(), QStringLiteral("s3cret"));
    QCOMPARE(e.W.ManagementTarget(), (TManagementTarget{"10.0.0.5", 2011, "s3cret"}));
  }

  // Empty elements count as missing; unknown and lower-case elements are ignored; the document
  // element's name is not checked; a second ACC adds its addresses to the same list.
  void LoadingEdgeCases() {
    // The empty port, limit and log folder take their defaults; lower-case ip and the IP of the
    // unknown Other section are ignored; the second ACC supplies the key and its address is added
    // after 192.0.2.1.
    fx->Write("gc.xml",
              "<config><Other><IP>1.1.1.1</IP></Other>"
              "<ACC><port></port><maxcon></maxcon><logdir></logdir><cert>/c.cer</cert><ip>9.9.9.9</ip>"
              "<IP>192.0.2.1</IP></ACC>"
              "<Management><password></password></Management>"
              "<ACC><key>/k.key</key><IP>192.0.2.2</IP></ACC></config>");
    TEditor e;
    QVERIFY2(fx->Messages.isEmpty(), qPrintable(fx->Texts().join('|')));
    QCOMPARE(e.lport->text(), QStringLiteral("88"));
    QCOMPARE(e.MaxCon->text(), QStringLiteral("0"));
    QCOMPARE(e.LogDir->text(), fx->File("logs"));
    QCOMPARE(e.Cert->text(), fx->File("default.cer"));  // the second ACC resets it
    QCOMPARE(e.Key->text(), QStringLiteral("/k.key"));
    QCOMPARE(Items(e.SelectedIPs), (QStringList{"192.0.2.1", "192.0.2.2"}));
    // No Management IP at all leaves the management list and the target's host empty, while the
    // empty password falls back to the default and the port to 1011.
    QVERIFY(Items(e.SelectedIPs2).isEmpty());
    QVERIFY(e.W.ManagementTarget().Host.isEmpty());  // no management address: nothing is polled
    QCOMPARE(e.Pass->text(), QString(kDefaultPassword));
    QCOMPARE(e.W.ManagementTarget().Port, 1011);
  }

  // Values of white space alone count as missing, as the service reads them: the defaults stay,
  // and the monitor polls with the default password on the default port.
  void WhiteSpaceAloneCountsAsMissing() {
    // Spaces, tabs and CRLF runs count as empty in every field shown, so each keeps its default.
    fx->Write("gc.xml", "<global><ACC><port> </port><logdir>\r\n  </logdir><key>\t</key></ACC>"
                        "<Management><port>\r\n    </port><password>   </password><IP>127.0.0.1</IP></Management>"
                        "</global>");
    TEditor e;
    QVERIFY2(fx->Messages.isEmpty(), qPrintable(fx->Texts().join('|')));
    QCOMPARE(e.lport->text(), QStringLiteral("88"));
    QCOMPARE(e.LogDir->text(), fx->File("logs"));
    QCOMPARE(e.Key->text(), fx->File("default.key"));
    QCOMPARE(e.mport->text(), QStringLiteral("1011"));
    QCOMPARE(e.Pass->text(), QString(kDefaultPassword));
    QCOMPARE(e.Confirm->text(), QString(kDefaultPassword));
    QCOMPARE(e.W.ManagementTarget(), (TManagementTarget{"127.0.0.1", 1011, kDefaultPassword}));
  }

  // Relative paths are checked where the service takes them from, the program folder, whatever
  // folder the desktop was started in; they are written as typed.
  void RelativePathsAreCheckedInTheProgramFolder() {
    fx->MakeTlsFiles();
    QTemporaryDir elsewhere;
    // The current folder is moved elsewhere so that the relative names can only be found in the
    // program folder.
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(elsewhere.path()));
    TEditor e;
    e.LogDir->setText("logs");
    e.Key->setText("default.key");
    e.Cert->setText("default.cer");
    e.W.Button1Click();
    // Restored before the checks, so a failing check cannot leave the process in the temporary
    // folder, which is removed when the case ends.
    QDir::setCurrent(before);
    // The confirmation is the question about rules that let no client in, since this case writes
    // no rules.txt; the information notice follows the save.
    QCOMPARE(Captions(), (QStringList{"Confirmation", "Information"}));
    const QStringList elements = Elements(fx->Read("gc.xml"));
    QVERIFY(elements.contains("ACC/logdir=logs"));
    QVERIFY(elements.contains("ACC/key=default.key"));
    QVERIFY(elements.contains("ACC/cert=default.cer"));
  }

  // A file that is not well-formed: its error is shown, the fields keep their defaults, and the
  // rules are loaded all the same.
  void BrokenConfigurationStillLoadsRules() {
    // ACC is never closed; the one critical message names gc.xml, and the port and password keep
    // their defaults.
    fx->Write("gc.xml", "<global><ACC><port>9999</port></global>");
    fx->Write("rules.txt", "POLICY ACCEPT\r\nREJECT 10.0.0.9\r\n");
    TEditor e;
    QCOMPARE(fx->Messages.size(), 1);
    QVERIFY(fx->Messages[0].Text.contains("gc.xml"));
    QCOMPARE(fx->Messages[0].Icon, QMessageBox::Critical);
    QCOMPARE(e.lport->text(), QStringLiteral("88"));
    QCOMPARE(e.Pass->text(), QString(kDefaultPassword));
    // rules.txt is still read: POLICY ACCEPT selects the accept radio button and the REJECT line
    // becomes the one listed rule.
    QVERIFY(e.PolicyAccept->isChecked());
    QCOMPARE(Items(e.RulesList), QStringList{"REJECT 10.0.0.9"});
  }

  // A management port that is not a whole number is shown and reported; the target keeps its port.
  void BadManagementPortInFile() {
    // "10x1" is reported once; the box shows the text as read, the target takes the address, and
    // its port is 0.
    fx->Write("gc.xml", "<global><Management><port>10x1</port><IP>127.0.0.1</IP></Management></global>");
    fx->Write("rules.txt", "REJECT 10.0.0.9\r\n");
    TEditor e;
    QCOMPARE(fx->Messages.size(), 1);
    QVERIFY(fx->Messages[0].Text.contains("10x1"));
    QCOMPARE(e.mport->text(), QStringLiteral("10x1"));
    QCOMPARE(e.W.ManagementTarget().Host, QStringLiteral("127.0.0.1"));
    QCOMPARE(e.W.ManagementTarget().Port, 0);
    QCOMPARE(Items(e.RulesList), QStringList{"REJECT 10.0.0.9"});
  }

  // An installation settings file that exists but cannot be read: the password boxes stay empty
  // and a message says why and what to do; the rest of the start goes on.
  void UnreadableInstallSettingsAreExplained() {
    QVERIFY(QFile::remove(fx->File("quorvane.conf")));
    // Replaces the file with a link to itself, so it exists but every open fails.
    QVERIFY(QFile::link(fx->File("quorvane.conf"), fx->File("quorvane.conf")));  // a loop: unreadable
    fx->Write("rules.txt", "POLICY ACCEPT\r\n");
    TEditor e;
    // One message, naming the file and saying the password boxes stay empty; the rules load as
    // usual.
    QCOMPARE(fx->Messages.size(), 1);
    QVERIFY2(fx->Messages[0].Text.contains(fx->File("quorvane.conf")), qPrintable(fx->Messages[0].Text));
    QVERIFY(fx->Messages[0].Text.contains("password boxes stay empty"));
    QVERIFY(e.Pass->text().isEmpty());
    QVERIFY(e.PolicyAccept->isChecked());
  }

  void SaveWritesTheWholeTreeWithCrLf() {
    // The unknown Extra element is not part of the expected list, so the save rewrites the tree
    // from the fields alone.
    fx->Write("gc.xml", "<global><Extra>kept?</Extra><ACC><port>88</port><IP>127.0.0.1</IP></ACC></global>");
    fx->MakeTlsFiles();
    TEditor e;
    e.MaxCon->setText("7");
    // The < and & must be escaped on writing and come back as typed when read.
    e.SetPassword("a<b&c");
    e.PageControl1->setCurrentIndex(1);
    e.W.Button1Click();
    // A save that goes through returns the window to its first tab.
    QCOMPARE(e.PageControl1->currentIndex(), 0);
    const QByteArray xml = fx->Read("gc.xml");
    // Order within ACC is port, maxcon, logdir, cert, key and then the addresses; Management has
    // port and password but no IP, since the file named no management address.
    QCOMPARE(Elements(xml), (QStringList{"ACC", "ACC/port=88", "ACC/maxcon=7", "ACC/logdir=" + fx->File("logs"),
                                         "ACC/cert=" + fx->File("default.cer"), "ACC/key=" + fx->File("default.key"),
                                         "ACC/IP=127.0.0.1", "Management", "Management/port=1011",
                                         "Management/password=a<b&c"}));
    QVERIFY(xml.contains("<global>"));
    QVERIFY(xml.endsWith("\r\n"));
    struct stat written {};  // it holds the management password: the owner's alone
    QCOMPARE(::stat(QFile::encodeName(fx->File("gc.xml")).constData(), &written), 0);
    QCOMPARE(written.st_mode & 0777, 0600u);
    // Every LF in the file is part of a CRLF.
    QCOMPARE(xml.count('\n'), xml.count("\r\n"));
    // With no rules.txt the default Reject All policy is written, which is why the confirmation
    // precedes the notice.
    QCOMPARE(fx->Read("rules.txt"), QByteArray("POLICY REJECT\r\n"));
    QCOMPARE(Captions(), (QStringList{"Confirmation", "Information"}));
    QCOMPARE(fx->Messages[1].Text,
             QStringLiteral("If you modified server wide configuration then you must restart Quorvane Service. You "
                            "dont need to restart FTP Service if you only modified Security rules."));
    // The notice belongs to the main window and carries no icon.
    QCOMPARE(fx->Messages[1].Owner, &e.W);
    QCOMPARE(fx->Messages[1].Icon, QMessageBox::NoIcon);
  }

  // An administrator (root) saves for a service that runs as an account of its own: the file
  // stays readable by that account, whose installation settings lie beside it.
  void ANewFileBelongsToTheServicesAccount() {
    // Only root may give a file to another account.
    if (::geteuid() != 0) QSKIP("needs the right to give a file away (root)");
    // An account id other than root's; the installation settings are given to it below.
    constexpr uid_t kServiceUser = 65534;
    constexpr gid_t kServiceGroup = 65534;
    QCOMPARE(::chown(QFile::encodeName(fx->File("quorvane.conf")).constData(), kServiceUser, kServiceGroup), 0);
    QFile::remove(fx->File("gc.xml"));
    fx->MakeTlsFiles();
    TEditor e;
    // A gc.xml created by this save takes the owner and group of quorvane.conf and stays readable
    // by its owner alone.
    e.W.Button1Click();
    struct stat written {};
    QCOMPARE(::stat(QFile::encodeName(fx->File("gc.xml")).constData(), &written), 0);
    QCOMPARE(written.st_uid, kServiceUser);
    QCOMPARE(written.st_gid, kServiceGroup);
    QCOMPARE(written.st_mode & 0777, 0600u);
  }

  // Rules that let no client in ("Reject All" without an ACCEPT rule) are saved only after a yes;
  // a no saves nothing and leaves the window where it was.
  void RejectAllWithoutAcceptRuleAsksFirst_data() {
    // asks tells whether the save must ask first. Only an upper-case ACCEPT followed by an
    // address, or POLICY ACCEPT, avoids the question; an ACCEPT with no address or a lower-case
    // accept still counts as no accepting rule.
    QTest::addColumn<QByteArray>("rules");
    QTest::addColumn<bool>("asks");
    QTest::newRow("no rules file") << QByteArray() << true;
    QTest::newRow("reject rules only") << QByteArray("POLICY REJECT\r\nREJECT 10.0.0.9\r\nDELAY 1.2.3.4 5\r\n") << true;
    QTest::newRow("accept word without an address") << QByteArray("POLICY REJECT\r\nACCEPT \r\n") << true;
    QTest::newRow("lower-case accept") << QByteArray("POLICY REJECT\r\naccept 10.0.0.1\r\n") << true;
    QTest::newRow("an accept rule") << QByteArray("POLICY REJECT\r\nACCEPT 10.0.0.0/8\r\n") << false;
    QTest::newRow("accept all") << QByteArray("POLICY ACCEPT\r\n") << false;
  }
  void RejectAllWithoutAcceptRuleAsksFirst() {
    QFETCH(QByteArray, rules);
    QFETCH(bool, asks);
    fx->MakeTlsFiles();
    // An empty rules column means no rules.txt is written for that row.
    if (!rules.isEmpty()) fx->Write("rules.txt", rules);
    TEditor e;
    e.PageControl1->setCurrentIndex(1);
    // Answering No must save nothing: no gc.xml, rules.txt unchanged, the second tab still current
    // and the reload timer not started.
    fx->Answer = QMessageBox::No;
    e.W.Button1Click();
    if (!asks) {
      QCOMPARE(Captions(), QStringList{"Information"});
      QVERIFY(QFile::exists(fx->File("gc.xml")));
      return;
    }
    QCOMPARE(Captions(), QStringList{"Confirmation"});
    QCOMPARE(fx->Messages[0].Text,
             QStringLiteral("The default policy is \"Reject All\" and no rule accepts an address, so the service will "
                            "refuse every client. Save anyway?"));
    QCOMPARE(fx->Messages[0].Icon, QMessageBox::Question);
    QCOMPARE(fx->Messages[0].Buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(fx->Messages[0].Default, QMessageBox::No);
    QCOMPARE(fx->Messages[0].Owner, &e.W);
    QVERIFY(!QFile::exists(fx->File("gc.xml")));
    QCOMPARE(fx->Read("rules.txt"), rules);
    QCOMPARE(e.PageControl1->currentIndex(), 1);
    QVERIFY(!e.Timer3->isActive());

    fx->Messages.clear();
    // Answering Yes saves, and the notice follows the question.
    fx->Answer = QMessageBox::Yes;
    e.W.Button1Click();
    QCOMPARE(Captions(), (QStringList{"Confirmation", "Information"}));
    QVERIFY(fx->Read("rules.txt").startsWith("POLICY REJECT\r\n"));
  }

  void SavingTwiceWritesIdenticalFiles() {
    fx->MakeTlsFiles();
    // LF line ends, a blank line and an out-of-order POLICY line are rewritten on the first save;
    // from then on each save must reproduce the same bytes.
    fx->Write("rules.txt", "DELAY 10.0.0.1 5\nPOLICY ACCEPT\n\nREJECT 10.0.0.9\n");
    TEditor e;
    e.W.Button1Click();
    const QByteArray config = fx->Read("gc.xml");
    const QByteArray rules = fx->Read("rules.txt");
    QVERIFY(!config.isEmpty());
    e.W.Button1Click();
    QCOMPARE(fx->Read("gc.xml"), config);
    QCOMPARE(fx->Read("rules.txt"), rules);
    // A second window reads the saved files at its start and, when saved, writes the same bytes
    // again.
    TForm3 again;  // and a new start reads back what was written
    again.Button1Click();
    QCOMPARE(fx->Read("gc.xml"), config);
    QCOMPARE(fx->Read("rules.txt"), rules);
  }

  void EmptyKeyAndCertificatePassAndAreWrittenEmpty() {
    fx->Write("rules.txt", "POLICY ACCEPT\r\n");
    TEditor e;
    // Empty key and certificate boxes skip the file checks, ask no question (the rules accept
    // everyone) and are written as empty elements.
    e.Key->clear();
    e.Cert->clear();
    e.W.Button1Click();
    QCOMPARE(Captions(), QStringList{"Information"});
    const QStringList elements = Elements(fx->Read("gc.xml"));
    QVERIFY(elements.contains("ACC/cert="));
    QVERIFY(elements.contains("ACC/key="));
  }

  // Each failing check shows its message (caption "Error", no icon) and nothing is written.
  void SaveChecks_data() {
    // setup indexes the setups list in SaveChecks, so rows and lambdas must stay in the same
    // order. Rows 9 and 18 break two checks at once and pin which message wins; 2147483648 is one
    // more than 2147483647, the largest value a 32-bit signed int holds.
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("setup");
    QTest::newRow("empty password, empty confirmation") << "Invalid password" << 0;
    QTest::newRow("confirmation differs by one character") << "Password confirmation failed" << 1;
    QTest::newRow("log folder missing") << "Specified log directory dont exist" << 2;
    QTest::newRow("key file missing") << "Specified key file dont exist" << 3;
    QTest::newRow("certificate file missing") << "Specified certificate file dont exist" << 4;
    QTest::newRow("key is a folder") << "Specified key file dont exist" << 5;
    QTest::newRow("empty management port") << "Invalid management port" << 6;
    QTest::newRow("pasted management port") << "Invalid management port" << 7;
    QTest::newRow("management port out of range") << "Invalid management port" << 8;
    QTest::newRow("password check comes before the folder check") << "Invalid password" << 9;
    QTest::newRow("management port zero") << "Invalid management port" << 10;
    QTest::newRow("application port out of range") << "Invalid application port" << 11;
    QTest::newRow("application port zero") << "Invalid application port" << 12;
    QTest::newRow("empty application port") << "Invalid application port" << 13;
    QTest::newRow("pasted application port") << "Invalid application port" << 14;
    QTest::newRow("connection limit beyond 32 bits") << "Invalid maximum connections" << 15;
    QTest::newRow("empty connection limit") << "Invalid maximum connections" << 16;
    QTest::newRow("pasted connection limit") << "Invalid maximum connections" << 17;
    QTest::newRow("key check comes before the port checks") << "Specified key file dont exist" << 18;
  }
  void SaveChecks() {
    QFETCH(QString, expected);
    QFETCH(int, setup);
    // Every file the checks look for exists and the rules accept everyone, so only the one setup
    // applied below can stop the save.
    fx->MakeTlsFiles();
    fx->Write("rules.txt", "POLICY ACCEPT\r\n");
    TEditor e;
    // Insert puts text at the cursor the way a paste does; setText bypasses nothing the check
    // relies on, so a negative limit still reaches it.
    const std::function<void()> setups[] = {
        [&] { e.SetPassword({}); },
        [&] { e.Confirm->setText(QString(kDefaultPassword).chopped(1) + "X"); },
        [&] { e.LogDir->setText(fx->File("no-such-folder")); },
        [&] { e.Key->setText(fx->File("missing.key")); },
        [&] { e.Cert->setText(fx->File("missing.cer")); },
        [&] { e.Key->setText(fx->File("logs")); },
        [&] { e.mport->clear(); },
        [&] { e.mport->insert("12ab"); },
        [&] { e.mport->setText("70000"); },
        [&] {
          // Empty password and missing log folder together: the password message is the one shown.
          e.Pass->clear();
          e.LogDir->setText(fx->File("no-such-folder"));
        },
        [&] { e.mport->setText("0"); },
        [&] { e.lport->setText("99999"); },
        [&] { e.lport->setText("0"); },
        [&] { e.lport->clear(); },
        [&] { e.lport->insert("8x"); },
        [&] { e.MaxCon->setText("2147483648"); },
        [&] { e.MaxCon->clear(); },
        [&] { e.MaxCon->setText("-1"); },
        [&] {
          e.lport->setText("99999");
          e.Key->setText(fx->File("missing.key"));
        },
    };
    // Each failing check shows exactly one Error message, owned by the main window and without an
    // icon; gc.xml is not created, rules.txt is untouched, the tab stays on the second page and no
    // reload starts.
    setups[setup]();
    e.PageControl1->setCurrentIndex(1);
    e.W.Button1Click();
    QCOMPARE(fx->Messages.size(), 1);
    QCOMPARE(fx->Messages[0].Caption, QStringLiteral("Error"));
    QCOMPARE(fx->Messages[0].Text, expected);
    QCOMPARE(fx->Messages[0].Icon, QMessageBox::NoIcon);
    QCOMPARE(fx->Messages[0].Owner, &e.W);
    QVERIFY(!QFile::exists(fx->File("gc.xml")));
    QCOMPARE(fx->Read("rules.txt"), QByteArray("POLICY ACCEPT\r\n"));
    QCOMPARE(e.PageControl1->currentIndex(), 1);
    QVERIFY(!e.Timer3->isActive());
  }

  // The largest values the service takes pass.
  void LargestPortsAndLimitPass() {
    fx->MakeTlsFiles();
    fx->Write("rules.txt", "POLICY ACCEPT\r\n");
    TEditor e;
    // The upper limits accepted: port 65535 and a connection limit of 2147483647, each written as
    // typed.
    e.lport->setText("65535");
    e.mport->setText("65534");
    e.MaxCon->setText("2147483647");
    e.W.Button1Click();
    QCOMPARE(Captions(), QStringList{"Information"});
    const QStringList elements = Elements(fx->Read("gc.xml"));
    QVERIFY(elements.contains("ACC/port=65535"));
    QVERIFY(elements.contains("ACC/maxcon=2147483647"));
    QVERIFY(elements.contains("Management/port=65534"));
  }

  // A gc.xml that cannot be written: the error is shown and rules, reload and notice do not follow.
  void UnwritableConfigurationStopsTheSave() {
    fx->MakeTlsFiles();
    fx->Write("rules.txt", "POLICY ACCEPT\r\n");
    TEditor e;
    // A folder named gc.xml, created after the window has loaded, makes writing the file fail.
    QVERIFY(QDir(fx->Home()).mkdir("gc.xml"));
    Child<QPushButton>(&e.W, "Button3")->click();  // "Clear"
    e.W.Button1Click();
    // The one critical message names gc.xml; rules.txt keeps its content and no reload is sent.
    QCOMPARE(fx->Messages.size(), 1);
    QCOMPARE(fx->Messages[0].Icon, QMessageBox::Critical);
    QVERIFY(fx->Messages[0].Text.contains("gc.xml"));
    QCOMPARE(fx->Read("rules.txt"), QByteArray("POLICY ACCEPT\r\n"));
    QVERIFY(!e.Timer3->isActive());
  }

  void EmptyLogFolderBoxTakesTheDefault() {
    fx->MakeTlsFiles();
    TEditor e;
    // An empty log folder box is refilled with the default before writing, and that default is
    // what the file holds.
    e.LogDir->clear();
    e.W.Button1Click();
    QCOMPARE(e.LogDir->text(), fx->File("logs"));
    QVERIFY(Elements(fx->Read("gc.xml")).contains("ACC/logdir=" + fx->File("logs")));
  }

  void LettersTypedIntoNumberBoxesAreDropped() {
    TEditor e;
    for (QLineEdit* box : {e.lport, e.mport, e.MaxCon}) {
      box->clear();
      // The number boxes drop every key but a digit, so letters, the minus sign, spaces and the
      // dot leave 123, and backspace still removes the last digit.
      QTest::keyClicks(box, "a1b2-c3 .");
      QCOMPARE(box->text(), QStringLiteral("123"));
      QTest::keyClick(box, Qt::Key_Backspace);
      QCOMPARE(box->text(), QStringLiteral("12"));
    }
    // Text boxes that are not number boxes take letters.
    QTest::keyClicks(e.Pass, "x");
    QCOMPARE(e.Pass->text(), QString(kDefaultPassword) + "x");
  }

  // Saving with no management address writes no Management IP and keeps host and password of
  // the target; its port follows the box.
  void EmptyManagementList() {
    fx->MakeTlsFiles();
    fx->Write("gc.xml", "<global><Management><port>2011</port><password>old</password><IP>10.0.0.5</IP>"
                        "</Management></global>");
    TEditor e;
    // Moves the file's only management address back to the system list, leaving no management
    // address selected.
    e.SelectedIPs2->item(0)->setSelected(true);
    e.ToSystem2->click();
    QVERIFY(Items(e.SelectedIPs2).isEmpty());
    e.mport->setText("3011");
    e.SetPassword("new");
    e.W.Button1Click();
    QCOMPARE(fx->Messages.last().Caption, QStringLiteral("Information"));
    const QStringList elements = Elements(fx->Read("gc.xml"));
    QVERIFY(Filter(elements, "Management/IP").isEmpty());
    QVERIFY(elements.contains("Management/password=new"));
    // The saved file has no management IP and holds the new password, while the target keeps the
    // host and password it loaded and takes only the new port.
    QCOMPARE(e.W.ManagementTarget(), (TManagementTarget{"10.0.0.5", 3011, "old"}));
  }

  // With no service to be seen, what was saved is what the next start uses: both targets follow.
  void SaveUpdatesTheManagementTarget() {
    fx->MakeTlsFiles();
    TEditor e;
    e.SystemIPS2->clear();
    e.SystemIPS2->addItems({"192.0.2.9"});
    e.SystemIPS2->item(0)->setSelected(true);
    Child<QToolButton>(&e.W, "SpeedButton3")->click();
    e.mport->setText("4011");
    e.SetPassword("pw2");
    e.W.Button1Click();
    QCOMPARE(e.W.ManagementTarget(), (TManagementTarget{"192.0.2.9", 4011, "pw2"}));
    QCOMPARE(e.W.LiveTarget(), e.W.ManagementTarget());
  }

  // After a save the running service is told once to read the rules again; a refusal is said.
  void SaveSendsOneRulesReload() {
    fx->MakeTlsFiles();
    fx->Write("rules.txt", "POLICY ACCEPT\r\n");
    TFakeManagementServer server;
    // The management section points at the fake server's port with password pw.
    fx->Write("gc.xml", QStringLiteral("<global><Management><port>%1</port><password>pw</password>"
                                       "<IP>127.0.0.1</IP></Management></global>")
                            .arg(server.Port())
                            .toUtf8());
    TEditor e;
    e.W.Button1Click();
    // The timer is running right after the save and stops once the reload is done; exactly one
    // connection carried one RULESRELOAD line with the password and CRLF, and success adds no
    // message.
    QVERIFY(e.Timer3->isActive());
    QTRY_VERIFY(!e.Timer3->isActive());
    QCOMPARE(server.Received(), QList<QByteArray>{"RULESRELOAD pw\r\n"});
    QCOMPARE(server.Connections.load(), 1);
    QCOMPARE(Captions(), QStringList{"Information"});

    // A refusal reply is shown as an Error owned by the window, with the server's reply text
    // quoted in it.
    server.SetReply("201 Authorization failed");
    e.W.SendRulesReload();
    QCOMPARE(Captions(), (QStringList{"Information", "Error"}));
    QCOMPARE(fx->Messages[1].Text,
             QStringLiteral("The running service refused to reload the rules (201 Authorization failed). The saved "
                            "rules take effect when it starts again."));
    QCOMPARE(fx->Messages[1].Owner, &e.W);
  }

  // Nobody listening, or nobody answering: the signal fails silently and quickly.
  void RulesReloadToNowhereIsSilent() {
    fx->MakeTlsFiles();
    fx->Write("rules.txt", "POLICY ACCEPT\r\n");
    // Nothing listens on the management port, so the reload after the save fails without adding
    // any message.
    fx->UseClosedManagementPort();
    {
      TEditor e;
      e.W.Button1Click();
      QTRY_VERIFY(!e.Timer3->isActive());
      QCOMPARE(Captions(), QStringList{"Information"});
    }
    TFakeManagementServer silent;
    // Accepts the connection but never answers, so only the reload's own time limit ends the wait,
    // which must stay under ten seconds.
    silent.Silent = true;
    fx->Write("gc.xml", QStringLiteral("<global><Management><port>%1</port><IP>127.0.0.1</IP></Management></global>")
                            .arg(silent.Port())
                            .toUtf8());
    TEditor e;
    QElapsedTimer clock;
    clock.start();
    e.W.SendRulesReload();
    QVERIFY(clock.elapsed() < 10000);
    fx->Write("gc.xml", "<global><Management><port>1011</port><IP>192.0.2.1</IP></Management></global>");
    // A management address nobody routes, so the connect attempt times out; it too must return
    // within ten seconds without a message.
    TEditor unroutable;  // a test address nobody routes: the connect time-out bounds the wait
    clock.restart();
    unroutable.W.SendRulesReload();
    QVERIFY(clock.elapsed() < 10000);
    QCOMPARE(Captions(), QStringList{"Information"});
  }

  void BrowseButtonsFillTheBoxes() {
    TEditor e;
    // FileAnswer and FolderAnswer are what the fixture's dialogs return; an empty answer acts as a
    // cancel and leaves the box as it was.
    fx->FileAnswer = "/chosen/server.key";
    Child<QToolButton>(&e.W, "SpeedButton6")->click();
    QCOMPARE(e.Key->text(), QStringLiteral("/chosen/server.key"));
    fx->FileAnswer = "/chosen/server.cer";
    Child<QToolButton>(&e.W, "SpeedButton7")->click();
    QCOMPARE(e.Cert->text(), QStringLiteral("/chosen/server.cer"));
    fx->FileAnswer.clear();  // cancelled
    Child<QToolButton>(&e.W, "SpeedButton7")->click();
    QCOMPARE(e.Cert->text(), QStringLiteral("/chosen/server.cer"));
    fx->FolderAnswer = "/chosen/logs";
    Child<QToolButton>(&e.W, "SpeedButton5")->click();
    QCOMPARE(e.LogDir->text(), QStringLiteral("/chosen/logs"));
  }
};

// Creates the application object and runs the private slots, the _data slots supplying the rows of
// their matching cases.
QTEST_MAIN(ConfigurationEditorTest)
#include "ConfigurationEditorTest.moc"
