/*
 * Finds the service's newest event-log entries and hands them out through the Entries signal.
 * Refresh and Source choose the place in the same order: the file named by QUORVANE_EVENTLOG, then
 * the journal when it runs, then the first readable syslog file. File and syslog reads filter the
 * lines from NewestLines and emit at once. The journal read starts journalctl and emits from its
 * finished handler, and journal_ holds the one run under way.
 */
#include "desktop/EventLogReader.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include "desktop/LogTail.h"

namespace qv::desktop {
namespace {

// Tried in this order; the first file this process can read is used.
const char* const kSyslogFiles[] = {"/var/log/syslog", "/var/log/daemon.log", "/var/log/messages"};

QString EventFile() { return qEnvironmentVariable("QUORVANE_EVENTLOG"); }

QString SyslogFile() {
  for (const char* path : kSyslogFiles) {
    if (QFileInfo(QString::fromLatin1(path)).isReadable()) return QString::fromLatin1(path);
  }
  return {};
}

// The journal counts as running only when its runtime directory exists and journalctl is found on
// the PATH.
bool JournalRuns() {
  return QFileInfo::exists(QStringLiteral("/run/systemd/journal")) &&
         !QStandardPaths::findExecutable(QStringLiteral("journalctl")).isEmpty();
}

// Keeps the last maxLines items: with 3 items and maxLines 200 the start index is max(0, -197) =
// 0, so all are kept.
QStringList LastOf(const QStringList& lines, int maxLines) { return lines.mid(std::max<qsizetype>(0, lines.size() - maxLines)); }

}  // namespace

// The fields are source, type, category, event ID and message, so a line with these five fields
// gives "type: message". A line with fewer than five fields is dropped, and tabs inside the
// message become spaces.
QString EventFromFileLine(const QString& line) {
  const QStringList fields = line.split(QLatin1Char('\t'));
  if (fields.size() < 5 || fields[0] != QLatin1String(kEventSource)) return {};
  return fields[1] + QStringLiteral(": ") + fields.mid(4).join(QLatin1Char(' '));
}

TEventLogReader::TEventLogReader(QObject* parent) : QObject(parent) {}

// Disconnecting first keeps the finished handler from emitting while the reader is being
// destroyed; the kill is waited on for at most one second.
TEventLogReader::~TEventLogReader() {
  if (journal_) {
    journal_->disconnect(this);
    journal_->kill();
    journal_->waitForFinished(1000);
  }
}

QString TEventLogReader::Source() const {
  if (!EventFile().isEmpty()) return EventFile();
  if (JournalRuns()) return QStringLiteral("the system journal");
  const QString syslog = SyslogFile();
  return syslog.isEmpty() ? QStringLiteral("syslog (no readable log file on this machine)") : syslog;
}

void TEventLogReader::Refresh(int maxLines) {
  if (const QString file = EventFile(); !file.isEmpty()) {
    ReadFile(file, maxLines);
  } else if (JournalRuns()) {
    ReadJournal(maxLines);
  } else {
    ReadSyslog(maxLines);
  }
}

void TEventLogReader::ReadFile(const QString& path, int maxLines) {
  QStringList lines;
  QString error;
  // Four times maxLines raw lines are read because lines of other sources are dropped below. A
  // missing file emits an empty list rather than an error line.
  if (!NewestLines(path, 4 * maxLines, lines, error)) {
    emit Entries(QFileInfo::exists(path) ? QStringList{QStringLiteral("(cannot read %1: %2)").arg(path, error)}
                                         : QStringList{});
    return;
  }
  QStringList entries;
  for (const QString& line : lines) {
    if (QString entry = EventFromFileLine(line); !entry.isEmpty()) entries.append(entry);
  }
  emit Entries(LastOf(entries, maxLines));
}

void TEventLogReader::ReadSyslog(int maxLines) {
  const QString path = SyslogFile();
  QStringList lines;
  QString error;
  if (path.isEmpty() || !NewestLines(path, 50 * maxLines, lines, error)) {
    emit Entries({});
    return;
  }
  const QString tag = QString::fromLatin1(kEventSource) + QLatin1Char('[');
  QStringList entries;
  for (const QString& line : lines) {
    if (line.contains(tag)) entries.append(line);
  }
  emit Entries(LastOf(entries, maxLines));
}

void TEventLogReader::ReadJournal(int maxLines) {
  if (journal_) return;  // the last run has not answered yet
  journal_ = new QProcess(this);
  connect(journal_, &QProcess::finished, this, [this] {
    const QString text = QString::fromUtf8(journal_->readAllStandardOutput());
    journal_->deleteLater();
    journal_ = nullptr;
    emit Entries(text.split(QLatin1Char('\n'), Qt::SkipEmptyParts));
  });
  connect(journal_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    // A process that fails to start emits no finished signal, so journal_ is cleared here for that
    // case; otherwise every later ReadJournal would return early.
    if (error != QProcess::FailedToStart) return;
    journal_->deleteLater();
    journal_ = nullptr;
    emit Entries({});
  });
  journal_->start(QStringLiteral("journalctl"), {QStringLiteral("--no-pager"), QStringLiteral("--quiet"),
                                                 QStringLiteral("--output=short-iso"),
                                                 QStringLiteral("--lines=%1").arg(maxLines),
                                                 QStringLiteral("--identifier=%1").arg(QLatin1String(kEventSource))});
}

}  // namespace qv::desktop
