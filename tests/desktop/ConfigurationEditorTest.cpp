// The configuration editor: defaults and gc.xml loading, the address lists, the key filters, the
// "Save" checks with their messages, the file written, the management target and the rules
// reload signal that follows a save.
#include <QCheckBox>
#include <QDir>
#include <QStyle>
#include <QHostAddress>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QToolButton>
#include <QXmlStreamReader>
#include <QtTest>
#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "desktop/AddressPages.h"
#include "desktop/GeneralPage.h"
#include "desktop/MainForm.h"
#include "desktop/SecurityPage.h"
#include "desktop/SslPage.h"
#include "desktop/SystemAddresses.h"
#include "tests/desktop/DesktopFixture.h"

using namespace qv::desktop;
using qv::desktop::test::kDefaultPassword;
using qv::desktop::test::Items;
using qv::desktop::test::TDesktopTest;

namespace {

// Every element of an XML text as "path=text" (path from below the document element, e.g.
// "ACC/IP=0.0.0.0"), in document order; sections as "ACC" without text.
QStringList Elements(const QByteArray& xml) {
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
  if (reader.hasError()) out.append("ERROR " + reader.errorString());
  return out;
}

QStringList Filter(const QStringList& elements, const QString& prefix) {
  QStringList out;
  for (const QString& e : elements)
    if (e.startsWith(prefix)) out.append(e);
  return out;
}

}  // namespace

class ConfigurationEditorTest : public TDesktopTest {
  Q_OBJECT

 private slots:
  void FirstStartWithoutConfigurationFile() {
    TForm3 w;
    for (TAddressChooser* a : {w.ApplicationPage->Addresses, w.ManagementPage->Addresses}) {
      QCOMPARE(Items(a->SelectedList), QStringList{"127.0.0.1"});
      QVERIFY(!Items(a->SystemList).contains("127.0.0.1"));
      QVERIFY(!a->ActivateOnAll->isChecked());
    }
    QCOMPARE(w.ManagementPage->ServerPass_txt->text(), QString(kDefaultPassword));
    QCOMPARE(w.ManagementPage->ConfirmServerPass_txt->text(), QString(kDefaultPassword));
    for (QLineEdit* box : {w.ManagementPage->ServerPass_txt, w.ManagementPage->ConfirmServerPass_txt}) {
      QCOMPARE(box->echoMode(), QLineEdit::Password);
      QCOMPARE(box->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, box), int('*'));
    }
    QCOMPARE(w.GeneralPage->DefaultLogFolder_txt->text(), fx->File("logs"));
    QCOMPARE(w.SslPage->CertFile_txt->text(), fx->File("default.cer"));
    QCOMPARE(w.SslPage->KeyFile_txt->text(), fx->File("default.key"));
    QCOMPARE(w.ApplicationPage->lport->text(), QStringLiteral("88"));
    QCOMPARE(w.ManagementPage->mport->text(), QStringLiteral("1011"));
    QCOMPARE(w.GeneralPage->MaxCon_txt->text(), QStringLiteral("0"));
    QCOMPARE(w.MonitorHost, QStringLiteral("127.0.0.1"));
    QCOMPARE(w.MonitorPort, 1011);
    QCOMPARE(w.MonitorPassword, QString(kDefaultPassword));
    QVERIFY(!QFile::exists(fx->File("gc.xml")));
  }

  void SystemListsHoldThisMachinesAddresses() {
    const QStringList system = SystemAddresses();
    QVERIFY(system.contains("127.0.0.1"));
    for (const QString& a : system) QVERIFY2(QHostAddress(a).protocol() == QAbstractSocket::IPv4Protocol, qPrintable(a));
    fx->Write("gc.xml", "<global><ACC><port>88</port></ACC></global>");
    TForm3 w;
    QCOMPARE(Items(w.ApplicationPage->Addresses->SystemList), system);
    QCOMPARE(Items(w.ManagementPage->Addresses->SystemList), system);
  }

  void ActivateOnAllTickAndClear() {
    fx->MakeTlsFiles();
    TForm3 w;
    TAddressChooser* app = w.ApplicationPage->Addresses;
    const QStringList systemBefore = Items(app->SystemList);
    QTest::mouseClick(app->ActivateOnAll, Qt::LeftButton, {}, QPoint(5, app->ActivateOnAll->height() / 2));
    QVERIFY(app->ActivateOnAll->isChecked());
    QCOMPARE(Items(app->SelectedList), QStringList{"0.0.0.0"});
    QCOMPARE(Items(app->SystemList), systemBefore);
    w.Button1Click();
    QCOMPARE(Filter(Elements(fx->Read("gc.xml")), "ACC/IP"), QStringList{"ACC/IP=0.0.0.0"});

    app->ActivateOnAll->setChecked(false);
    QVERIFY(Items(app->SelectedList).isEmpty());
    QCOMPARE(Items(app->SystemList), SystemAddresses());
    w.Button1Click();
    QVERIFY(Filter(Elements(fx->Read("gc.xml")), "ACC/IP").isEmpty());
    QCOMPARE(Filter(Elements(fx->Read("gc.xml")), "Management/IP"), QStringList{"Management/IP=127.0.0.1"});
  }

  void MoveButtonsMoveTheSelectedEntry() {
    TForm3 w;
    TAddressChooser* m = w.ManagementPage->Addresses;
    m->SystemList->clear();
    m->SystemList->addItems({"10.1.1.1", "10.2.2.2", "10.3.3.3"});
    m->SystemList->item(1)->setSelected(true);
    m->ToSelected->click();
    QCOMPARE(Items(m->SystemList), (QStringList{"10.1.1.1", "10.3.3.3"}));
    QCOMPARE(Items(m->SelectedList), (QStringList{"127.0.0.1", "10.2.2.2"}));
    m->SelectedList->item(0)->setSelected(true);
    m->ToSystem->click();
    QCOMPARE(Items(m->SelectedList), QStringList{"10.2.2.2"});
    QCOMPARE(Items(m->SystemList), (QStringList{"10.1.1.1", "10.3.3.3", "127.0.0.1"}));
    m->ToSystem->click();  // nothing selected: nothing moves
    QCOMPARE(Items(m->SelectedList), QStringList{"10.2.2.2"});
    // The box does not lock the lists.
    m->ActivateOnAll->setChecked(true);
    m->SystemList->item(0)->setSelected(true);
    m->ToSelected->click();
    QCOMPARE(Items(m->SelectedList), (QStringList{"0.0.0.0", "10.1.1.1"}));
  }

  void LoadingTakesTheLastManagementAddressAsTarget() {
    fx->Write("gc.xml",
              "<?xml version=\"1.0\"?>\r\n<global>\r\n<ACC><port>8443</port><maxcon>25</maxcon>"
              "<logdir>/var/log/q</logdir><cert>/etc/q/c.cer</cert><key>/etc/q/k.key</key>"
              "<IP>127.0.0.1</IP><IP>192.0.2.7</IP></ACC>\r\n"
              "<Management><IP>127.0.0.1</IP><port>2011</port><password>s3cret</password><IP>10.0.0.5</IP>"
              "</Management>\r\n</global>\r\n");
    TForm3 w;
    QVERIFY2(fx->Messages.isEmpty(), qPrintable(fx->Texts().join('|')));
    QCOMPARE(w.ApplicationPage->lport->text(), QStringLiteral("8443"));
    QCOMPARE(w.GeneralPage->MaxCon_txt->text(), QStringLiteral("25"));
    QCOMPARE(w.GeneralPage->DefaultLogFolder_txt->text(), QStringLiteral("/var/log/q"));
    QCOMPARE(w.SslPage->CertFile_txt->text(), QStringLiteral("/etc/q/c.cer"));
    QCOMPARE(w.SslPage->KeyFile_txt->text(), QStringLiteral("/etc/q/k.key"));
    QCOMPARE(Items(w.ApplicationPage->Addresses->SelectedList), (QStringList{"127.0.0.1", "192.0.2.7"}));
    QVERIFY(!Items(w.ApplicationPage->Addresses->SystemList).contains("127.0.0.1"));
    QCOMPARE(Items(w.ManagementPage->Addresses->SelectedList), (QStringList{"127.0.0.1", "10.0.0.5"}));
    QCOMPARE(w.ManagementPage->mport->text(), QStringLiteral("2011"));
    QCOMPARE(w.ManagementPage->ServerPass_txt->text(), QStringLiteral("s3cret"));
    QCOMPARE(w.ManagementPage->ConfirmServerPass_txt->text(), QStringLiteral("s3cret"));
    QCOMPARE(w.MonitorHost, QStringLiteral("10.0.0.5"));
    QCOMPARE(w.MonitorPort, 2011);
    QCOMPARE(w.MonitorPassword, QStringLiteral("s3cret"));
  }

  // Empty elements count as missing; unknown and lower-case elements are ignored; the document
  // element's name is not checked; a second ACC adds its addresses to the same list.
  void LoadingEdgeCases() {
    fx->Write("gc.xml",
              "<config><Other><IP>1.1.1.1</IP></Other>"
              "<ACC><port></port><maxcon></maxcon><logdir></logdir><cert>/c.cer</cert><ip>9.9.9.9</ip>"
              "<IP>192.0.2.1</IP></ACC>"
              "<Management><password></password></Management>"
              "<ACC><key>/k.key</key><IP>192.0.2.2</IP></ACC></config>");
    TForm3 w;
    QVERIFY2(fx->Messages.isEmpty(), qPrintable(fx->Texts().join('|')));
    QCOMPARE(w.ApplicationPage->lport->text(), QStringLiteral("88"));
    QCOMPARE(w.GeneralPage->MaxCon_txt->text(), QStringLiteral("0"));
    QCOMPARE(w.GeneralPage->DefaultLogFolder_txt->text(), fx->File("logs"));
    QCOMPARE(w.SslPage->CertFile_txt->text(), fx->File("default.cer"));  // the second ACC resets it
    QCOMPARE(w.SslPage->KeyFile_txt->text(), QStringLiteral("/k.key"));
    QCOMPARE(Items(w.ApplicationPage->Addresses->SelectedList), (QStringList{"192.0.2.1", "192.0.2.2"}));
    QVERIFY(Items(w.ManagementPage->Addresses->SelectedList).isEmpty());
    QVERIFY(w.MonitorHost.isEmpty());
    QCOMPARE(w.ManagementPage->ServerPass_txt->text(), QString(kDefaultPassword));
    QCOMPARE(w.MonitorPort, 1011);
  }

  // Values of white space alone count as missing, as the service reads them: the defaults stay,
  // and the monitor polls with the default password on the default port.
  void WhiteSpaceAloneCountsAsMissing() {
    fx->Write("gc.xml", "<global><ACC><port> </port><logdir>\r\n  </logdir><key>\t</key></ACC>"
                        "<Management><port>\r\n    </port><password>   </password><IP>127.0.0.1</IP></Management>"
                        "</global>");
    TForm3 w;
    QVERIFY2(fx->Messages.isEmpty(), qPrintable(fx->Texts().join('|')));
    QCOMPARE(w.ApplicationPage->lport->text(), QStringLiteral("88"));
    QCOMPARE(w.GeneralPage->DefaultLogFolder_txt->text(), fx->File("logs"));
    QCOMPARE(w.SslPage->KeyFile_txt->text(), fx->File("default.key"));
    QCOMPARE(w.ManagementPage->mport->text(), QStringLiteral("1011"));
    QCOMPARE(w.ManagementPage->ServerPass_txt->text(), QString(kDefaultPassword));
    QCOMPARE(w.ManagementPage->ConfirmServerPass_txt->text(), QString(kDefaultPassword));
    QCOMPARE(w.MonitorPassword, QString(kDefaultPassword));
    QCOMPARE(w.MonitorPort, 1011);
  }

  // Relative paths are checked where the service takes them from, the program folder, whatever
  // folder the desktop was started in; they are written as typed.
  void RelativePathsAreCheckedInTheProgramFolder() {
    fx->MakeTlsFiles();
    QTemporaryDir elsewhere;
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(elsewhere.path()));
    TForm3 w;
    w.GeneralPage->DefaultLogFolder_txt->setText("logs");
    w.SslPage->KeyFile_txt->setText("default.key");
    w.SslPage->CertFile_txt->setText("default.cer");
    w.Button1Click();
    QDir::setCurrent(before);
    QCOMPARE(fx->Messages.size(), 1);
    QCOMPARE(fx->Messages[0].Caption, QStringLiteral("Information"));
    const QStringList elements = Elements(fx->Read("gc.xml"));
    QVERIFY(elements.contains("ACC/logdir=logs"));
    QVERIFY(elements.contains("ACC/key=default.key"));
    QVERIFY(elements.contains("ACC/cert=default.cer"));
  }

  // A file that is not well-formed: its error is shown, the fields keep their defaults, and the
  // rules are loaded all the same.
  void BrokenConfigurationStillLoadsRules() {
    fx->Write("gc.xml", "<global><ACC><port>9999</port></global>");
    fx->Write("rules.txt", "POLICY ACCEPT\r\nREJECT 10.0.0.9\r\n");
    TForm3 w;
    QCOMPARE(fx->Messages.size(), 1);
    QVERIFY(fx->Messages[0].Text.contains("gc.xml"));
    QCOMPARE(fx->Messages[0].Icon, QMessageBox::Critical);
    QCOMPARE(w.ApplicationPage->lport->text(), QStringLiteral("88"));
    QCOMPARE(w.ManagementPage->ServerPass_txt->text(), QString(kDefaultPassword));
    QVERIFY(w.SecurityPage->PolicyAccept_radio->isChecked());
    QCOMPARE(Items(w.SecurityPage->RulesList), QStringList{"REJECT 10.0.0.9"});
  }

  // A management port that is not a whole number is shown and reported; the target keeps its port.
  void BadManagementPortInFile() {
    fx->Write("gc.xml", "<global><Management><port>10x1</port><IP>127.0.0.1</IP></Management></global>");
    fx->Write("rules.txt", "REJECT 10.0.0.9\r\n");
    TForm3 w;
    QCOMPARE(fx->Messages.size(), 1);
    QVERIFY(fx->Messages[0].Text.contains("10x1"));
    QCOMPARE(w.ManagementPage->mport->text(), QStringLiteral("10x1"));
    QCOMPARE(w.MonitorHost, QStringLiteral("127.0.0.1"));
    QCOMPARE(w.MonitorPort, 0);
    QCOMPARE(Items(w.SecurityPage->RulesList), QStringList{"REJECT 10.0.0.9"});
  }

  void SaveWritesTheWholeTreeWithCrLf() {
    fx->Write("gc.xml", "<global><Extra>kept?</Extra><ACC><port>88</port><IP>127.0.0.1</IP></ACC></global>");
    fx->MakeTlsFiles();
    TForm3 w;
    w.GeneralPage->MaxCon_txt->setText("7");
    w.ManagementPage->ServerPass_txt->setText("a<b&c");
    w.ManagementPage->ConfirmServerPass_txt->setText("a<b&c");
    w.PageControl1->setCurrentIndex(1);
    w.Button1Click();
    QCOMPARE(w.PageControl1->currentIndex(), 0);
    const QByteArray xml = fx->Read("gc.xml");
    QCOMPARE(Elements(xml), (QStringList{"ACC", "ACC/port=88", "ACC/maxcon=7", "ACC/logdir=" + fx->File("logs"),
                                         "ACC/cert=" + fx->File("default.cer"), "ACC/key=" + fx->File("default.key"),
                                         "ACC/IP=127.0.0.1", "Management", "Management/port=1011",
                                         "Management/password=a<b&c"}));
    QVERIFY(xml.contains("<global>"));
    QVERIFY(xml.endsWith("\r\n"));
    QCOMPARE(xml.count('\n'), xml.count("\r\n"));
    QCOMPARE(fx->Read("rules.txt"), QByteArray("POLICY REJECT\r\n"));
    QCOMPARE(fx->Messages.size(), 1);
    QCOMPARE(fx->Messages[0].Caption, QStringLiteral("Information"));
    QCOMPARE(fx->Messages[0].Text,
             QStringLiteral("If you modified server wide configuration then you must restart Quorvane Service. You "
                            "dont need to restart FTP Service if you only modified Security rules."));
    QCOMPARE(fx->Messages[0].Owner, &w);
    QCOMPARE(fx->Messages[0].Icon, QMessageBox::NoIcon);
  }

  void SavingTwiceWritesIdenticalFiles() {
    fx->MakeTlsFiles();
    fx->Write("rules.txt", "DELAY 10.0.0.1 5\nPOLICY ACCEPT\n\nREJECT 10.0.0.9\n");
    TForm3 w;
    w.Button1Click();
    const QByteArray config = fx->Read("gc.xml");
    const QByteArray rules = fx->Read("rules.txt");
    QVERIFY(!config.isEmpty());
    w.Button1Click();
    QCOMPARE(fx->Read("gc.xml"), config);
    QCOMPARE(fx->Read("rules.txt"), rules);
    TForm3 again;  // and a new start reads back what was written
    again.Button1Click();
    QCOMPARE(fx->Read("gc.xml"), config);
    QCOMPARE(fx->Read("rules.txt"), rules);
  }

  void EmptyKeyAndCertificatePassAndAreWrittenEmpty() {
    TForm3 w;
    w.SslPage->KeyFile_txt->clear();
    w.SslPage->CertFile_txt->clear();
    w.Button1Click();
    QCOMPARE(fx->Messages.size(), 1);
    QCOMPARE(fx->Messages[0].Caption, QStringLiteral("Information"));
    const QStringList elements = Elements(fx->Read("gc.xml"));
    QVERIFY(elements.contains("ACC/cert="));
    QVERIFY(elements.contains("ACC/key="));
  }

  // Each failing check shows its message (caption "Error", no icon) and nothing is written.
  void SaveChecks_data() {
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
  }
  void SaveChecks() {
    QFETCH(QString, expected);
    QFETCH(int, setup);
    fx->MakeTlsFiles();
    fx->Write("rules.txt", "POLICY ACCEPT\r\n");
    TForm3 w;
    const std::function<void()> setups[] = {
        [&] {
          w.ManagementPage->ServerPass_txt->clear();
          w.ManagementPage->ConfirmServerPass_txt->clear();
        },
        [&] { w.ManagementPage->ConfirmServerPass_txt->setText(QString(kDefaultPassword).chopped(1) + "X"); },
        [&] { w.GeneralPage->DefaultLogFolder_txt->setText(fx->File("no-such-folder")); },
        [&] { w.SslPage->KeyFile_txt->setText(fx->File("missing.key")); },
        [&] { w.SslPage->CertFile_txt->setText(fx->File("missing.cer")); },
        [&] { w.SslPage->KeyFile_txt->setText(fx->File("logs")); },
        [&] { w.ManagementPage->mport->clear(); },
        [&] { w.ManagementPage->mport->insert("12ab"); },
        [&] { w.ManagementPage->mport->setText("70000"); },
        [&] {
          w.ManagementPage->ServerPass_txt->clear();
          w.GeneralPage->DefaultLogFolder_txt->setText(fx->File("no-such-folder"));
        },
        [&] { w.ManagementPage->mport->setText("0"); },
    };
    setups[setup]();
    w.PageControl1->setCurrentIndex(1);
    w.Button1Click();
    QCOMPARE(fx->Messages.size(), 1);
    QCOMPARE(fx->Messages[0].Caption, QStringLiteral("Error"));
    QCOMPARE(fx->Messages[0].Text, expected);
    QCOMPARE(fx->Messages[0].Icon, QMessageBox::NoIcon);
    QCOMPARE(fx->Messages[0].Owner, &w);
    QVERIFY(!QFile::exists(fx->File("gc.xml")));
    QCOMPARE(fx->Read("rules.txt"), QByteArray("POLICY ACCEPT\r\n"));
    QCOMPARE(w.PageControl1->currentIndex(), 1);
    QVERIFY(!w.Timer3->isActive());
  }

  // A gc.xml that cannot be written: the error is shown and rules, reload and notice do not follow.
  void UnwritableConfigurationStopsTheSave() {
    fx->MakeTlsFiles();
    fx->Write("rules.txt", "POLICY ACCEPT\r\n");
    TForm3 w;
    QVERIFY(QDir(fx->Home()).mkdir("gc.xml"));
    w.SecurityPage->Button3->click();
    w.Button1Click();
    QCOMPARE(fx->Messages.size(), 1);
    QCOMPARE(fx->Messages[0].Icon, QMessageBox::Critical);
    QVERIFY(fx->Messages[0].Text.contains("gc.xml"));
    QCOMPARE(fx->Read("rules.txt"), QByteArray("POLICY ACCEPT\r\n"));
    QVERIFY(!w.Timer3->isActive());
  }

  void EmptyLogFolderBoxTakesTheDefault() {
    fx->MakeTlsFiles();
    TForm3 w;
    w.GeneralPage->DefaultLogFolder_txt->clear();
    w.Button1Click();
    QCOMPARE(w.GeneralPage->DefaultLogFolder_txt->text(), fx->File("logs"));
    QVERIFY(Elements(fx->Read("gc.xml")).contains("ACC/logdir=" + fx->File("logs")));
  }

  void LettersTypedIntoNumberBoxesAreDropped() {
    TForm3 w;
    for (QLineEdit* box : {w.ApplicationPage->lport, w.ManagementPage->mport, w.GeneralPage->MaxCon_txt}) {
      box->clear();
      QTest::keyClicks(box, "a1b2-c3 .");
      QCOMPARE(box->text(), QStringLiteral("123"));
      QTest::keyClick(box, Qt::Key_Backspace);
      QCOMPARE(box->text(), QStringLiteral("12"));
    }
    // Text boxes that are not number boxes take letters.
    QTest::keyClicks(w.ManagementPage->ServerPass_txt, "x");
    QCOMPARE(w.ManagementPage->ServerPass_txt->text(), QString(kDefaultPassword) + "x");
  }

  // Saving with no management address writes no Management IP and keeps host and password of
  // the target; its port follows the box.
  void EmptyManagementList() {
    fx->MakeTlsFiles();
    fx->Write("gc.xml", "<global><Management><port>2011</port><password>old</password><IP>10.0.0.5</IP>"
                        "</Management></global>");
    TForm3 w;
    TAddressChooser* m = w.ManagementPage->Addresses;
    m->SelectedList->item(0)->setSelected(true);
    m->ToSystem->click();
    QVERIFY(Items(m->SelectedList).isEmpty());
    w.ManagementPage->mport->setText("3011");
    w.ManagementPage->ServerPass_txt->setText("new");
    w.ManagementPage->ConfirmServerPass_txt->setText("new");
    w.Button1Click();
    QCOMPARE(fx->Messages.last().Caption, QStringLiteral("Information"));
    const QStringList elements = Elements(fx->Read("gc.xml"));
    QVERIFY(Filter(elements, "Management/IP").isEmpty());
    QVERIFY(elements.contains("Management/password=new"));
    QCOMPARE(w.MonitorHost, QStringLiteral("10.0.0.5"));
    QCOMPARE(w.MonitorPassword, QStringLiteral("old"));
    QCOMPARE(w.MonitorPort, 3011);
  }

  void SaveUpdatesTheManagementTarget() {
    fx->MakeTlsFiles();
    TForm3 w;
    TAddressChooser* m = w.ManagementPage->Addresses;
    m->SystemList->clear();
    m->SystemList->addItems({"192.0.2.9"});
    m->SystemList->item(0)->setSelected(true);
    m->ToSelected->click();
    w.ManagementPage->mport->setText("4011");
    w.ManagementPage->ServerPass_txt->setText("pw2");
    w.ManagementPage->ConfirmServerPass_txt->setText("pw2");
    w.Button1Click();
    QCOMPARE(w.MonitorHost, QStringLiteral("192.0.2.9"));
    QCOMPARE(w.MonitorPort, 4011);
    QCOMPARE(w.MonitorPassword, QStringLiteral("pw2"));
  }

  // After a save the running service is told once to read the rules again.
  void SaveSendsOneRulesReload() {
    fx->MakeTlsFiles();
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    fx->Write("gc.xml", QStringLiteral("<global><Management><port>%1</port><password>pw</password>"
                                       "<IP>127.0.0.1</IP></Management></global>")
                            .arg(server.serverPort())
                            .toUtf8());
    TForm3 w;
    QByteArray received;
    int connections = 0;
    QList<QTcpSocket*> peers;
    connect(&server, &QTcpServer::newConnection, [&] {
      while (QTcpSocket* s = server.nextPendingConnection()) {
        ++connections;
        peers.append(s);
        connect(s, &QTcpSocket::readyRead, [&received, s] { received += s->readAll(); });
      }
    });
    w.Button1Click();
    QVERIFY(w.Timer3->isActive());
    QTRY_COMPARE(received, QByteArray("RULESRELOAD pw\r\n"));
    QVERIFY(!w.Timer3->isActive());
    QTest::qWait(200);
    QCOMPARE(connections, 1);
  }

  // Nobody listening: the signal fails silently and quickly.
  void RulesReloadToNowhereIsSilent() {
    fx->MakeTlsFiles();
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    fx->Write("gc.xml", QStringLiteral("<global><Management><port>%1</port><IP>127.0.0.1</IP></Management></global>")
                            .arg(port)
                            .toUtf8());
    TForm3 w;
    w.Button1Click();
    QTRY_VERIFY(!w.Timer3->isActive());
    QCOMPARE(fx->Messages.size(), 1);  // only the notice
    QElapsedTimer clock;
    clock.start();
    w.MonitorHost = "192.0.2.1";  // unroutable test address: the connect time-out bounds the wait
    w.SendRulesReload();
    QVERIFY(clock.elapsed() < 5000);
  }

  void BrowseButtonsFillTheBoxes() {
    TForm3 w;
    fx->FileAnswer = "/chosen/server.key";
    w.SslPage->SpeedButton6->click();
    QCOMPARE(w.SslPage->KeyFile_txt->text(), QStringLiteral("/chosen/server.key"));
    fx->FileAnswer = "/chosen/server.cer";
    w.SslPage->SpeedButton7->click();
    QCOMPARE(w.SslPage->CertFile_txt->text(), QStringLiteral("/chosen/server.cer"));
    fx->FileAnswer.clear();  // cancelled
    w.SslPage->SpeedButton7->click();
    QCOMPARE(w.SslPage->CertFile_txt->text(), QStringLiteral("/chosen/server.cer"));
    fx->FolderAnswer = "/chosen/logs";
    w.GeneralPage->LogFolderBrowse->click();
    QCOMPARE(w.GeneralPage->DefaultLogFolder_txt->text(), QStringLiteral("/chosen/logs"));
  }
};

QTEST_MAIN(ConfigurationEditorTest)
#include "ConfigurationEditorTest.moc"
