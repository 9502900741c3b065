// The desktop shell: captions, sizes, menus, tabs, the tree navigation of the configuration
// pages, the splash and the about box, first start and first activation.
#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <QScreen>
#include <QtTest>
#include <memory>

#include "desktop/AboutBox.h"
#include "desktop/ConfigPage.h"
#include "desktop/MainForm.h"
#include "desktop/StatusThread.h"
#include "desktop/Widgets.h"
#include "tests/desktop/DesktopFixture.h"

using namespace qv::desktop;
using qv::desktop::test::Child;
using qv::desktop::test::TDesktopTest;

namespace {

// Each helper looks up one of the form's children by its object name through Child, so every test
// reaches the tree, the stack of configuration pages and the main tab widget the same way.
QTreeWidget* Tree(const TForm3& w) { return Child<QTreeWidget>(&w, "TreeView1"); }
QStackedWidget* Pages(const TForm3& w) { return Child<QStackedWidget>(&w, "PageControl2"); }
QTabWidget* Tabs(const TForm3& w) { return Child<QTabWidget>(&w, "PageControl1"); }

}  // namespace

// Stands in for the browser: once it is registered as the URL handler for a scheme, each URL the
// form opens through QDesktopServices is recorded here. Open has to stay a slot because
// setUrlHandler invokes it by name.
class TUrlCatcher : public QObject {
  Q_OBJECT
 public:
  // Holds every URL handed over, in order, so a test can check both how many were opened and which
  // ones.
  QList<QUrl> Opened;
 public slots:
  void Open(const QUrl& url) { Opened.append(url); }
};

class ShellTest : public TDesktopTest {
  Q_OBJECT

 private slots:
  // The menu bar's size hint is taken off the window height, so the expected 384 covers only the
  // part of the window below the menu bar.
  void WindowTextsAndSizes() {
    TForm3 w;
    QCOMPARE(w.windowTitle(), QStringLiteral("Quorvane Cloud Server"));
    QCOMPARE(w.width(), 507);
    QCOMPARE(w.height() - w.menuBar()->sizeHint().height(), 384);
    QTabWidget* tabs = Tabs(w);
    QCOMPARE(tabs->count(), 4);
    const QStringList texts{"Service", "Configuration", "Books", "Log"};
    for (int i = 0; i < tabs->count(); ++i) {
      QCOMPARE(tabs->tabText(i), texts[i]);
      // Every tab has the same 100-pixel width, whatever the length of its caption.
      QCOMPARE(tabs->tabBar()->tabRect(i).width(), 100);
    }
    QCOMPARE(tabs->widget(2)->objectName(), QStringLiteral("TabSheetBooks"));
    QCOMPARE(tabs->widget(3)->objectName(), QStringLiteral("TabSheetLog"));
    QCOMPARE(tabs->currentIndex(), 0);
    QCOMPARE(Pages(w)->currentIndex(), 0);
    QCOMPARE(Child<QToolButton>(&w, "ToolButton1")->toolTip(), QStringLiteral("Exit"));
    QVERIFY(w.statusBar()->findChildren<QLabel*>().isEmpty());

    // The exact counts of top-level menus and of their entries make any extra menu or entry fail
    // the test. Index 1 of the Help menu has to be a separator.
    const auto menus = w.menuBar()->actions();
    QCOMPARE(menus.size(), 2);
    QCOMPARE(menus[0]->text(), QStringLiteral("System"));
    QCOMPARE(menus[1]->text(), QStringLiteral("Help"));
    const auto system = menus[0]->menu()->actions();
    QCOMPARE(system.size(), 1);
    QCOMPARE(system[0]->text(), QStringLiteral("Exit"));
    const auto help = menus[1]->menu()->actions();
    QCOMPARE(help.size(), 3);
    QCOMPARE(help[0]->text(), QStringLiteral("Check for updates"));
    QVERIFY(help[1]->isSeparator());
    QCOMPARE(help[2]->text(), QStringLiteral("About"));
  }

  // Tree items in order, their pages and the banner texts of each page.
  void TreeNavigationChoosesPages() {
    // One expected tree entry: the item text, the object name of its page, and the banner title
    // and subtitle. A row's index in rows is both its tree index and its page index.
    struct Row {
      const char *Item, *Page, *Title, *Subtitle;
    };
    const Row rows[] = {
        {"General", "TabSheet5ConfigGeneral", "General Options", "Configure various startup and general options"},
        {"Application Service", "TabSheet7ConfigApplication", "Application Service",
         "Configure Application Service options"},
        {"Management Service", "TabSheet8Management", "Management Service", "Configure Management service options"},
        {"Security", "TabSheet2ConfigSecurity", "Security", "Security Rules"},
        {"SSL", "TabSheet3ConfigSSL", "SSL Options", "Configure SSL options"},
        {"Database", "TabSheet6ConfigDatabase", "Database Settings", "Configure Database Server to use"},
    };
    TForm3 w;
    QCOMPARE(Tree(w)->topLevelItemCount(), 6);
    // Page 0 is current at the start, so choosing item 0 first would pass even if the tree
    // switched nothing.
    for (int i = 5; i >= 0; --i) {  // backwards, so every choice changes the page
      QTreeWidgetItem* item = Tree(w)->topLevelItem(i);
      QCOMPARE(item->text(0), QString::fromLatin1(rows[i].Item));
      QCOMPARE(item->childCount(), 0);
      QVERIFY(item->icon(0).isNull());
      // The page check follows at once with no event processing, so the switch has to happen while
      // the current-item change is being handled.
      Tree(w)->setCurrentItem(item);
      QCOMPARE(Pages(w)->currentIndex(), i);
      QWidget* page = Pages(w)->currentWidget();
      QCOMPARE(page->objectName(), QString::fromLatin1(rows[i].Page));
      // BannerTitle and BannerSubtitle are looked up inside the page, so every configuration page
      // has to carry its own banner.
      QVERIFY(qobject_cast<TConfigPage*>(page));
      QCOMPARE(Child<QLabel>(page, "BannerTitle")->text(), QString::fromLatin1(rows[i].Title));
      QVERIFY(Child<QLabel>(page, "BannerTitle")->font().bold());
      QCOMPARE(Child<QLabel>(page, "BannerSubtitle")->text(), QString::fromLatin1(rows[i].Subtitle));
    }
  }

  void SslAndDatabasePages() {
    TForm3 w;
    // If the item is missing, value(0) gives a null pointer instead of failing, and the miss then
    // shows up as failed child lookups below.
    Tree(w)->setCurrentItem(Tree(w)->findItems(QStringLiteral("SSL"), Qt::MatchExactly).value(0));
    QWidget* ssl = Pages(w)->currentWidget();
    QVERIFY(ssl->findChild<QWidget*>(QStringLiteral("KeyFile_txt")));
    QVERIFY(ssl->findChild<QWidget*>(QStringLiteral("CertFile_txt")));
    Tree(w)->setCurrentItem(Tree(w)->findItems(QStringLiteral("Database"), Qt::MatchExactly).value(0));
    QWidget* db = Pages(w)->currentWidget();
    const auto labels = db->findChildren<QLabel*>(QStringLiteral("DatabaseText"));
    QCOMPARE(labels.size(), 1);
    QCOMPARE(labels[0]->text(), QStringLiteral("This version support only Embeded Firebird Database"));
    // The database page has no line edits, so it only shows text and offers nothing to edit.
    QVERIFY(db->findChildren<QLineEdit*>().isEmpty());
  }

  // An item text that names no page leaves the page as it is.
  void UnknownTreeItemKeepsPage() {
    TForm3 w;
    // Item 3 is Security, so page 3 is current before the stray item is chosen.
    Tree(w)->setCurrentItem(Tree(w)->topLevelItem(3));
    // This text differs from "General" only in case, so the page stays at 3 only if the lookup of
    // a page by item text is case-sensitive.
    auto* stray = new QTreeWidgetItem(Tree(w), {QStringLiteral("general")});
    Tree(w)->setCurrentItem(stray);
    QCOMPARE(Pages(w)->currentIndex(), 3);
  }

  void FirstStartWithoutFilesCreatesLogsSilently() {
    // The logs folder is missing before the form exists and present after, so constructing TForm3
    // is what creates it. No messages are recorded, and neither gc.xml nor rules.txt is written.
    QVERIFY(!QDir(fx->File("logs")).exists());
    TForm3 w;
    QVERIFY(QDir(fx->File("logs")).exists());
    QVERIFY2(fx->Messages.isEmpty(), qPrintable(fx->Texts().join('|')));
    QVERIFY(!QFile::exists(fx->File("gc.xml")));
    QVERIFY(!QFile::exists(fx->File("rules.txt")));
  }

  void SplashClosesItselfAfterThreeSeconds() {
    TAboutBox splash;
    QCOMPARE(splash.windowTitle(), QStringLiteral("About"));
    QCOMPARE(splash.size(), QSize(486, 309));
    QCOMPARE(splash.palette().color(QPalette::Window), QColor(233, 233, 233));
    auto* product = splash.findChild<QLabel*>(QStringLiteral("ProductName"));
    QVERIFY(product);
    QCOMPARE(product->text(), QStringLiteral("Quorvane"));
    QCOMPARE(product->font().pixelSize(), 32);
    QCOMPARE(splash.findChild<QLabel*>(QStringLiteral("Version"))->text(),
             QStringLiteral("Cloud Server Version 0.1 (beta)"));
    QVERIFY(!splash.findChild<QLabel*>(QStringLiteral("ProgramIcon"))->pixmap().isNull());
    QVERIFY(!splash.Timer1->isActive());
    QCOMPARE(splash.Timer1->interval(), 3000);
    // exec blocks until the box closes, so the elapsed time is how long the 3000 ms timer kept it
    // open. The 2900 lower bound allows for timer granularity, and the 10000 upper bound catches a
    // long overrun.
    QElapsedTimer clock;
    clock.start();
    splash.Timer1->start();
    splash.exec();
    QVERIFY(clock.elapsed() >= 2900);
    QVERIFY(clock.elapsed() < 10000);
  }

  // From the Help menu the box stays until its close box closes it (no key does), centred on the
  // desktop wherever the main window stands.
  void AboutFromMenuStaysOpen() {
    fx->UseClosedManagementPort();
    TForm3 w;
    // With the window in the corner, a box centred on its parent would land far from the screen
    // centre, so the offset check tells the two apart.
    w.move(0, 0);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    bool stillOpen = false;
    QPoint offCentre(-1000, -1000);
    // trigger() returns only when the modal box closes, so the checks must run from a timer that
    // fires inside its event loop. At 3500 ms the splash's 3000 ms would already have passed, so a
    // box still visible then was not closed by a timer.
    QTimer::singleShot(3500, [&] {
      auto* box = qobject_cast<TAboutBox*>(QApplication::activeModalWidget());
      // Without an about box, stillOpen stays false and offCentre stays at -1000,-1000, so both
      // checks below fail.
      if (!box) return;
      QTest::keyClick(box, Qt::Key_Escape);
      stillOpen = box->isVisible() && !box->Timer1->isActive();
      offCentre = box->frameGeometry().center() - box->screen()->availableGeometry().center();
      // Closing the box ends its modal loop and lets trigger() return.
      box->close();
    });
    Child<QAction>(&w, "About1")->trigger();
    QVERIFY(stillOpen);
    QVERIFY2(offCentre.manhattanLength() <= 4, qPrintable(QStringLiteral("%1,%2").arg(offCentre.x()).arg(offCentre.y())));
  }

  // Neither the menu bar nor the tool bar offers a context menu that could hide the tool bar.
  void NoContextMenuHidesTheToolBar() {
    TForm3 w;
    // QMainWindow takes the context menu of its tool bars and docks from createPopupMenu. A null
    // result means no such menu appears.
    QVERIFY(!w.createPopupMenu());
  }

  void ExitMenuAndToolButtonCloseTheWindow() {
    fx->UseClosedManagementPort();
    // how picks the trigger: 0 is the Exit menu action and 1 is the tool button. Each pass builds
    // a fresh window.
    for (int how = 0; how < 2; ++how) {
      TForm3 w;
      w.show();
      QVERIFY(QTest::qWaitForWindowExposed(&w));
      if (how == 0) {
        Child<QAction>(&w, "Exit1")->trigger();
      } else {
        Child<QToolButton>(&w, "ToolButton1")->click();
      }
      // This is checked right after the trigger, so the window has to close without any event
      // processing.
      QVERIFY(!w.isVisible());
    }
  }

  void CheckForUpdatesOpensTheProductPage() {
    TUrlCatcher catcher;
    // https URLs now go to catcher.Open instead of a browser. The handler is unset right after the
    // trigger, so it is removed before any comparison can fail.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "Open");
    TForm3 w;
    Child<QAction>(&w, "IntelligentPorts1")->trigger();
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QCOMPARE(catcher.Opened.size(), 1);
    QCOMPARE(catcher.Opened[0], QUrl(QStringLiteral("https://quorvane.example/updates")));
  }

  // The first showing or activation starts one monitor and opens the service control; later
  // ones do nothing.
  void ActivationHappensOnce() {
    const quint16 port = fx->UseClosedManagementPort();
    TForm3 w;
    QVERIFY(!w.IsActivated());
    QVERIFY(!w.Monitor());
    w.show();
    w.activateWindow();
    // Activation reaches the window asynchronously, so QTRY_VERIFY keeps processing events until
    // it has arrived.
    QTRY_VERIFY(w.IsActivated());
    StatusThread* first = w.Monitor();
    QVERIFY(first && first->isRunning());
    QCOMPARE(first->Target(), (TManagementTarget{"127.0.0.1", port, qv::desktop::test::kDefaultPassword}));
    // A second form takes the activation away, so activating w again is a real later activation.
    TForm3 other;
    other.show();
    other.activateWindow();
    QTRY_VERIFY(other.IsActivated());
    w.activateWindow();
    QTRY_VERIFY(w.isActiveWindow());
    // This direct FormActivate call and the hide/show pair below are the repeats. An unchanged
    // Monitor pointer shows that none of them started another monitor.
    w.FormActivate();
    w.hide();
    w.show();
    QCOMPARE(w.Monitor(), first);
  }

  // Without a window manager the window is never activated: being shown is enough for the
  // service tab to ask for the state and for the monitor to start.
  void ShowingAloneQueriesTheService() {
    fx->UseClosedManagementPort();
    TForm3 w;
    auto* status = Child<QLabel>(&w, "status_lbl");
    // Before it is shown, the form reports the service as stopped without asking it.
    QCOMPARE(status->text(), QStringLiteral("Stopped"));
    w.show();  // no event is processed before the checks
    QVERIFY(w.IsActivated());
    QVERIFY(w.Monitor() && w.Monitor()->isRunning());
    QCOMPARE(status->text(), QStringLiteral("Failed to get Quorvane service status"));  // nothing registered
    QVERIFY(Child<QLabel>(&w, "StatusHint_lbl")->text().contains("is not registered"));
  }
};

// QTEST_MAIN creates the application object and runs each private slot of ShellTest as a test
// function.
QTEST_MAIN(ShellTest)
#include "ShellTest.moc"
