// EventLogReader: the service's newest event-log entries, read back from where the event log
// layer writes them: the file named by QUORVANE_EVENTLOG (one tab-separated entry a line: source,
// type, category, event ID, message), otherwise the system journal (journalctl) or, without one,
// the syslog files. Only entries of the service's source are kept. Reading the journal runs a
// short-lived journalctl process; its lines arrive later through the same signal.
#pragma once
#include <QObject>
#include <QStringList>

class QProcess;

namespace qv::desktop {

inline constexpr const char* kEventSource = "QuorvaneServer";

class TEventLogReader : public QObject {
  Q_OBJECT
 public:
  explicit TEventLogReader(QObject* parent = nullptr);
  ~TEventLogReader() override;

  // Where the entries come from, in words ("/path/events.log", "the system journal", ...).
  QString Source() const;
  // Reads the newest maxLines entries and emits Entries with them (for a file at once).
  void Refresh(int maxLines);

 signals:
  void Entries(const QStringList& lines);

 private:
  void ReadFile(const QString& path, int maxLines);
  void ReadSyslog(int maxLines);
  void ReadJournal(int maxLines);

  QProcess* journal_ = nullptr;  // the journalctl run under way, if any
};

// "information: message" for one line of the file form; an empty text for another source's line.
QString EventFromFileLine(const QString& line);

}  // namespace qv::desktop
