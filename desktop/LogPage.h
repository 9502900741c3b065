// LogPage: the "Log" tab: the newest lines of the service's main.log (in the log folder of the
// configuration) and of its event-log entries, read again every two seconds while the tab is
// shown, so that a start that failed says why. It follows the configuration like the other pages:
// the log folder as loaded from gc.xml, then as saved.
#pragma once
#include "desktop/ConfigPage.h"

class QLabel;
class QPlainTextEdit;
class QTimer;

namespace qv::desktop {

class TEventLogReader;

class TLogPage : public TConfigPage {
  Q_OBJECT
 public:
  static constexpr int kLines = 200;
  static constexpr int kRefreshMs = 2000;

  explicit TLogPage(QWidget* parent = nullptr);

  void LoadDefaults(const TConfigDefaults& defaults) override;
  void Load(const TConfigSection& section) override;
  void Saved(const TConfigValues& values) override;

  QString MainLogPath() const;
  void Refresh();  // reads both logs now

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void ShowMainLog();
  void ShowEvents(const QStringList& lines);

  QString defaultLogFolder_;
  QString logFolder_;
  QLabel* mainLogPath_;
  QPlainTextEdit* mainLog_;
  QLabel* eventSource_;
  QPlainTextEdit* events_;
  QTimer* timer_;
  TEventLogReader* reader_;
};

}  // namespace qv::desktop
