// ConfigPage: what every page of the desktop is made of: the dark blue banner on top, the page's
// own content below it (Body), and the page's share of the settings. The window loads the
// defaults and then each section of gc.xml into every page in document order (a page takes the
// sections it knows and ignores the rest), asks every page to check its fields before a save, and
// collects the values to write from every page. A page owns its widgets; nothing outside reaches
// into them.
#pragma once
#include <QString>
#include <QWidget>

#include "desktop/ConfigFile.h"

class QVBoxLayout;

namespace qv::desktop {

class TBanner;

// The values a page starts from before gc.xml is read (the file may then override them).
struct TConfigDefaults {
  QString ManagementPassword;  // the installation's default management password
  QString LogFolder;           // logs in the program folder
  QString CertFile;            // default.cer in the program folder
  QString EcCertFile;          // the ECDSA certificate quorvane.conf names (empty: none)
  QString KeyFile;             // default.key in the program folder
};

class TConfigPage : public QWidget {
  Q_OBJECT
 public:
  TConfigPage(const QString& title, const QString& subtitle, QWidget* parent = nullptr);

  virtual void LoadDefaults(const TConfigDefaults& defaults) {}
  virtual void Load(const TConfigSection& section) {}
  // The page's fields as they are to be written (the fields of other pages stay untouched).
  virtual void Store(TConfigValues& values) const {}
  // The message of the first failing check of the page's fields, or an empty text. A check may
  // complete a field the way the save would (an empty log folder becomes the default one).
  virtual QString Check() { return {}; }
  // The values just written to gc.xml, for a page that follows the saved settings.
  virtual void Saved(const TConfigValues& values) {}

 protected:
  QVBoxLayout* body_;  // the page's content goes here, below the banner

 private:
  TBanner* banner_;
};

}  // namespace qv::desktop
