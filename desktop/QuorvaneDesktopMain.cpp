// QuorvaneDesktop: the administrator's window program. Creates the main window (which loads the
// configuration and the rules), shows the about box as a 3000 ms splash, then runs the window.
#include <QApplication>
#include <QIcon>
#include <QTimer>
#include <exception>

#include "desktop/AboutBox.h"
#include "desktop/DesktopTexts.h"
#include "desktop/MainForm.h"
#include "desktop/ModalDialogs.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(qv::desktop::kApplicationTitle));
  QApplication::setFont(qv::desktop::DesktopFont());
  qv::desktop::InitDesktopResources();
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/pixmaps/program.png")));
  try {
    qv::desktop::TForm3 window;
    {
      qv::desktop::TAboutBox splash;
      splash.Timer1->start();
      splash.exec();
    }
    window.show();
    return app.exec();
  } catch (const std::exception& e) {
    qv::desktop::ShowFailure(nullptr, QString::fromLocal8Bit(e.what()));
    return 1;
  }
}
