// AddressPages: the "Application Service" and "Management Service" configuration pages. Both
// hold an address chooser: the system's addresses on the left, the chosen ones on the right,
// ">" and "<" between them, and "Activate on all Ips" (which stands for the single 0.0.0.0).
#pragma once
#include <QStringList>

#include "desktop/ConfigPage.h"

class QCheckBox;
class QLineEdit;
class QListWidget;
class QToolButton;

namespace qv::desktop {

struct TAddressChooserNames {
  const char* SystemList;
  const char* SelectedList;
  const char* ToSelected;
  const char* ToSystem;
  const char* ActivateOnAll;
};

class TAddressChooser : public QWidget {
  Q_OBJECT
 public:
  TAddressChooser(const TAddressChooserNames& names, QWidget* parent = nullptr);

  // FillSystemAddresses: the system list becomes this machine's IPv4 addresses.
  void FillSystemAddresses();
  // Appends address to the chosen list and removes every equal entry from the system list.
  void Choose(const QString& address);
  QStringList Chosen() const;
  // Moves every selected entry of from to the end of to, in list order.
  static void MoveSelected(QListWidget* from, QListWidget* to);
  void ActivateOnAllClick(bool checked);

 private:
  QListWidget* systemList_;
  QListWidget* selectedList_;
  QToolButton* toSelected_;  // ">"
  QToolButton* toSystem_;    // "<"
  QCheckBox* activateOnAll_;
};

class TApplicationPage : public TConfigPage {
  Q_OBJECT
 public:
  explicit TApplicationPage(QWidget* parent = nullptr);
  void FillSystemAddresses();
  void Load(const TConfigSection& section) override;
  void Store(TConfigValues& values) const override;
  QString Check() override;

 private:
  TAddressChooser* addresses_;
  QLineEdit* lport;
};

class TManagementPage : public TConfigPage {
  Q_OBJECT
 public:
  explicit TManagementPage(QWidget* parent = nullptr);
  void FillSystemAddresses();
  void LoadDefaults(const TConfigDefaults& defaults) override;
  void Load(const TConfigSection& section) override;
  void Store(TConfigValues& values) const override;
  QString Check() override;

 private:
  TAddressChooser* addresses_;
  QLineEdit* mport;
  QLineEdit* ServerPass_txt;
  QLineEdit* ConfirmServerPass_txt;
};

}  // namespace qv::desktop
