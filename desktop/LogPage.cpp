/*
 * Builds the log tab: two read-only boxes in a vertical splitter, one for the tail of main.log in
 * the configured log folder and one for the event entries from a TEventLogReader. While the tab is
 * visible, a timer calls Refresh every kRefreshMs. The main log is read at once, and the events
 * reach ShowEvents through the reader's Entries signal, possibly later. The log folder follows
 * LoadDefaults, Load and Saved as on the general page.
 */
#include "desktop/LogPage.h"

#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

#include "desktop/EventLogReader.h"
#include "desktop/LogTail.h"
#include "desktop/ProgramPaths.h"

namespace qv::desktop {
namespace {

QPlainTextEdit* LogBox(const char* name, QWidget* parent) {
  auto* box = new QPlainTextEdit(parent);
  box->setObjectName(QString::fromLatin1(name));
  box->setReadOnly(true);
  box->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // The fixed-width system font takes the box's own point size, so the text size follows the
  // widget font rather than the system fixed font.
  mono.setPointSize(box->font().pointSize());
  box->setFont(mono);
  return box;
}

QGroupBox* LogGroup(const QString& caption, QLabel* where, QPlainTextEdit* box, QWidget* parent) {
  auto* group = new QGroupBox(caption, parent);
  auto* layout = new QVBoxLayout(group);
  layout->setContentsMargins(4, 2, 4, 4);
  layout->setSpacing(2);
  where->setParent(group);
  box->setParent(group);
  layout->addWidget(where);
  layout->addWidget(box, 1);
  return group;
}

// New text for a box; a reader who scrolled up keeps his place, one at the end stays at the end.
void ShowLines(QPlainTextEdit* box, const QString& text) {
  // Unchanged text is not set again, which keeps the selection and scroll position through the
  // two-second refresh.
  if (box->toPlainText() == text) return;
  QScrollBar* bar = box->verticalScrollBar();
  // The position is read before setPlainText resets it. A bar at its maximum, which includes a box
  // too short to scroll, is moved to the new maximum.
  const bool atEnd = bar->value() == bar->maximum();
  const int kept = bar->value();
  box->setPlainText(text);
  bar->setValue(atEnd ? bar->maximum() : kept);
}

}  // namespace

TLogPage::TLogPage(QWidget* parent)
    : TConfigPage(QStringLiteral("Service Log"), QStringLiteral("The newest lines of main.log and of the event log"),
                  parent) {
  setObjectName(QStringLiteral("TabSheetLog"));
  mainLogPath_ = new QLabel(this);
  mainLogPath_->setObjectName(QStringLiteral("MainLogPath_lbl"));
  mainLogPath_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  mainLog_ = LogBox("MainLog_txt", this);
  eventSource_ = new QLabel(this);
  eventSource_->setObjectName(QStringLiteral("EventSource_lbl"));
  events_ = LogBox("EventLog_txt", this);
  reader_ = new TEventLogReader(this);
  connect(reader_, &TEventLogReader::Entries, this, &TLogPage::ShowEvents);

  auto* split = new QSplitter(Qt::Vertical, this);
  split->addWidget(LogGroup(QStringLiteral("main.log"), mainLogPath_, mainLog_, split));
  split->addWidget(LogGroup(QStringLiteral("Event log"), eventSource_, events_, split));
  // main.log gets three fifths of the height, and the events get two fifths.
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 2);
  body_->addWidget(split, 1);
  body_->setContentsMargins(6, 0, 6, 6);

  timer_ = new QTimer(this);
  timer_->setObjectName(QStringLiteral("LogTimer"));
  timer_->setInterval(kRefreshMs);
  connect(timer_, &QTimer::timeout, this, &TLogPage::Refresh);
}

void TLogPage::LoadDefaults(const TConfigDefaults& defaults) {
  defaultLogFolder_ = defaults.LogFolder;
  logFolder_ = defaults.LogFolder;
}

void TLogPage::Load(const TConfigSection& section) {
  if (section.Kind != TConfigSection::TKind::Application) return;
  const bool own = section.Present(QStringLiteral("logdir"));
  // Only application sections set the folder; without logdir it goes back to the default.
  logFolder_ = own ? section.Value(QStringLiteral("logdir")) : defaultLogFolder_;
}

void TLogPage::Saved(const TConfigValues& values) {
  // An empty saved folder means the default, as on the general page. A hidden tab is refreshed
  // later by showEvent instead.
  logFolder_ = values.LogDir.isEmpty() ? defaultLogFolder_ : values.LogDir;
  if (isVisible()) Refresh();
}

QString TLogPage::MainLogPath() const {
  // The folder is converted by AsServiceSeesIt and cleaned, so the label shows the very path the
  // file is read from.
  return QDir::cleanPath(QDir(AsServiceSeesIt(logFolder_)).filePath(QStringLiteral("main.log")));
}

void TLogPage::Refresh() {
  ShowMainLog();
  eventSource_->setText(reader_->Source());
  reader_->Refresh(kLines);
}

void TLogPage::ShowMainLog() {
  const QString path = MainLogPath();
  mainLogPath_->setText(path);
  QStringList lines;
  QString error;
  if (!NewestLines(path, kLines, lines, error)) {
    // A missing file gets a hint instead of an error, since the service creates main.log only when
    // it runs.
    ShowLines(mainLog_, QFileInfo::exists(path) ? QStringLiteral("(cannot read %1: %2)").arg(path, error)
                                                : QStringLiteral("(no main.log yet: the service writes it when it runs)"));
    return;
  }
  ShowLines(mainLog_, lines.join(QLatin1Char('\n')));
}

void TLogPage::ShowEvents(const QStringList& lines) {
  ShowLines(events_, lines.isEmpty() ? QStringLiteral("(no entries of the service)") : lines.join(QLatin1Char('\n')));
}

void TLogPage::showEvent(QShowEvent* event) {
  TConfigPage::showEvent(event);
  // Refresh runs at once so the tab is filled as soon as it shows, and the timer keeps it current
  // from then on. hideEvent stops the timer, so a hidden tab reads no files.
  Refresh();
  timer_->start();
}

void TLogPage::hideEvent(QHideEvent* event) {
  TConfigPage::hideEvent(event);
  timer_->stop();
}

}  // namespace qv::desktop
