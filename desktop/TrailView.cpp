/*
 * Runs the audit-trail view. Show() fetches the first batch through TBooksClient and replaces
 * rows_, and NextPage() moves through rows_ before it asks for the batch after the last held seq.
 * ShowPage() draws the slice of rows_ for page_ and sets every button from busy_, so each request
 * is wrapped in SetBusy(true) and SetBusy(false). Export writes through a QSaveFile: ExportBatch()
 * chains one request per batch from the last seq it wrote, and FinishExport() commits or cancels
 * the file. Paging continues with the stored filter_, not with the boxes as they are now.
 */
#include "desktop/TrailView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QDateEdit>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include "desktop/ModalDialogs.h"
#include "desktop/Widgets.h"

namespace qv::desktop {
namespace {

// The entities the service records; the box takes any other name too.
const char* const kEntities[] = {"",       "account", "voucher",  "openingbalance", "option",     "user",
                                 "userroles", "password", "backup", "rolerights", "setting"};

// There are eight shown columns: the CSV's userid and hash are not shown, and User holds the name,
// or the id when there is no name.
const char* const kColumns[] = {"Seq", "At (UTC)", "User", "Address", "Operation", "Entity", "Key", "Changes"};
// The order must match CsvFields below, field for field.
const char* const kCsvHeader[] = {"seq",    "at",         "userid",    "username", "address",
                                  "operation", "entity", "entitykey", "changes",  "hash"};

// Gives the yyyy-MM-dd form that TTrailFilter dates take.
QString DateText(const QDateEdit* box) { return box->date().toString(QStringLiteral("yyyy-MM-dd")); }

// Same order as kCsvHeader.
QStringList CsvFields(const TTrailRow& r) {
  return {r.Seq, r.At, r.UserId, r.UserName, r.Address, r.Operation, r.Entity, r.EntityKey, r.Changes, r.Hash};
}

// The object name lets the button be found with findChild.
QPushButton* Button(const char* name, const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(name));
  return button;
}

}  // namespace

// Returns an empty text for a null node, and the node's own text when it has no children.
// Otherwise each child gives "field: old -> new", with (none) for a missing side, or "field:
// changed" when it has neither; for example, amount 5 to 7 plus a memo with neither gives "amount:
// 5 -> 7; memo: changed".
QString ChangesText(const TReplyNode* changes) {
  if (!changes) return {};
  if (changes->Children.empty()) return changes->Text;  // stored text that is not elements
  QStringList parts;
  for (const TReplyNode& c : changes->Children) {
    const TReplyNode* before = c.Child(QStringLiteral("old"));
    const TReplyNode* after = c.Child(QStringLiteral("new"));
    const QString field = c.Value(QStringLiteral("field"));
    if (!before && !after) {
      parts.append(field + QStringLiteral(": changed"));
    } else {
      parts.append(QStringLiteral("%1: %2 -> %3")
                       .arg(field, before ? before->Text : QStringLiteral("(none)"),
                            after ? after->Text : QStringLiteral("(none)")));
    }
  }
  return parts.join(QStringLiteral("; "));
}

// The braces follow the member order of TTrailRow, and the changes element is flattened to one
// line by ChangesText.
TTrailRow TrailRowOf(const TReplyNode& e) {
  return {e.Value(QStringLiteral("seq")),       e.Value(QStringLiteral("at")),
          e.Value(QStringLiteral("userid")),    e.Value(QStringLiteral("username")),
          e.Value(QStringLiteral("address")),   e.Value(QStringLiteral("operation")),
          e.Value(QStringLiteral("entity")),    e.Value(QStringLiteral("entitykey")),
          ChangesText(e.Child(QStringLiteral("changes"))), e.Value(QStringLiteral("hash"))};
}

// f is taken by value, so the replace below does not alter the caller's list.
QByteArray CsvRecord(const QStringList& fields) {
  QStringList quoted;
  // Doubles every quote, then wraps the field in quotes: say "x" becomes "say ""x""".
  for (QString f : fields) quoted.append(QLatin1Char('"') + f.replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"'));
  // Commas join the fields, the text is encoded as UTF-8, and CR LF ends the record.
  return quoted.join(QLatin1Char(',')).toUtf8() + "\r\n";
}

TTrailView::TTrailView(TBooksClient* client, QWidget* parent) : QWidget(parent), client_(client) {
  setObjectName(QStringLiteral("TrailView"));
  period_ = new QCheckBox(QStringLiteral("From"), this);
  period_->setObjectName(QStringLiteral("TrailPeriod_chk"));
  // The period starts a month before today, but both date boxes stay disabled until the From box
  // is checked.
  from_ = new QDateEdit(QDate::currentDate().addMonths(-1), this);
  from_->setObjectName(QStringLiteral("TrailFrom_dt"));
  to_ = new QDateEdit(QDate::currentDate(), this);
  to_->setObjectName(QStringLiteral("TrailTo_dt"));
  for (QDateEdit* box : {from_, to_}) {
    box->setCalendarPopup(true);
    box->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    box->setEnabled(false);
  }
  entity_ = new QComboBox(this);
  entity_->setObjectName(QStringLiteral("TrailEntity_cmb"));
  entity_->setEditable(true);
  // The first item is empty, so by default no entity filter is sent.
  for (const char* e : kEntities) entity_->addItem(QString::fromLatin1(e));
  user_ = new QLineEdit(this);
  user_->setObjectName(QStringLiteral("TrailUser_txt"));
  user_->setPlaceholderText(QStringLiteral("user name"));
  show_ = Button("TrailShow_btn", QStringLiteral("Show"), this);

  // The column count comes from kColumns, so the headers and ShowPage's cells stay in step.
  table_ = new QTableWidget(0, static_cast<int>(std::size(kColumns)), this);
  table_->setObjectName(QStringLiteral("Trail_tbl"));
  QStringList headers;
  for (const char* c : kColumns) headers.append(QString::fromLatin1(c));
  table_->setHorizontalHeaderLabels(headers);
  // The table is read-only: it only shows what was fetched.
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->verticalHeader()->hide();
  table_->horizontalHeader()->setStretchLastSection(true);

  previous_ = Button("TrailPrevious_btn", QStringLiteral("< Previous"), this);
  next_ = Button("TrailNext_btn", QStringLiteral("Next >"), this);
  position_ = new QLabel(this);
  position_->setObjectName(QStringLiteral("TrailPosition_lbl"));
  rowsPerPage_ = new QSpinBox(this);
  rowsPerPage_->setObjectName(QStringLiteral("TrailRows_spn"));
  // The lower bound of 1 keeps RowsPerPage() positive, so every page holds at least one row and
  // NextPage() always moves forward.
  rowsPerPage_->setRange(1, 10000);
  rowsPerPage_->setValue(kDefaultRowsPerPage);
  rowsPerPage_->setSuffix(QStringLiteral(" a page"));
  export_ = Button("TrailExport_btn", QStringLiteral("Export CSV..."), this);
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("TrailStatus_lbl"));
  status_->setWordWrap(true);

  auto* filters = new QHBoxLayout;
  filters->addWidget(period_);
  filters->addWidget(from_);
  filters->addWidget(new QLabel(QStringLiteral("to"), this));
  filters->addWidget(to_);
  filters->addWidget(new QLabel(QStringLiteral("Entity"), this));
  filters->addWidget(entity_, 1);
  filters->addWidget(new QLabel(QStringLiteral("User"), this));
  filters->addWidget(user_, 1);
  filters->addWidget(show_);
  auto* paging = new QHBoxLayout;
  paging->addWidget(previous_);
  paging->addWidget(position_, 1, Qt::AlignCenter);
  paging->addWidget(next_);
  paging->addWidget(rowsPerPage_);
  paging->addWidget(export_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addLayout(filters);
  layout->addWidget(table_, 1);
  layout->addLayout(paging);
  layout->addWidget(status_);

  connect(period_, &QCheckBox::toggled, from_, &QWidget::setEnabled);
  connect(period_, &QCheckBox::toggled, to_, &QWidget::setEnabled);
  connect(show_, &QPushButton::clicked, this, &TTrailView::Show);
  connect(user_, &QLineEdit::returnPressed, this, &TTrailView::Show);
  connect(next_, &QPushButton::clicked, this, &TTrailView::NextPage);
  connect(previous_, &QPushButton::clicked, this, &TTrailView::PreviousPage);
  connect(export_, &QPushButton::clicked, this, &TTrailView::Export);
  // A new page size returns to the first page, because page_ counted pages of the old size: page 3
  // at 100 rows is rows 301 to 400, but at 1000 rows it would lie past the end.
  connect(rowsPerPage_, &QSpinBox::valueChanged, this, [this] {
    page_ = 0;
    ShowPage();
  });
  // Shows "No entries" and sets the buttons before any listing.
  ShowPage();
}

TTrailView::~TTrailView() = default;

// Dates are sent only while the period box is checked. Trimmed empty texts are left empty, and
// Fetch then sends no filter for them.
TTrailFilter TTrailView::Filter() const {
  TTrailFilter f;
  if (period_->isChecked()) {
    f.From = DateText(from_);
    f.To = DateText(to_);
  }
  f.Entity = entity_->currentText().trimmed();
  f.User = user_->text().trimmed();
  return f;
}

int TTrailView::RowsPerPage() const { return rowsPerPage_->value(); }

// Empty values are left out of the request, so an empty afterSeq asks for the first batch; done
// runs with the client's reply.
void TTrailView::Fetch(const TTrailFilter& filter, const QString& afterSeq,
                       std::function<void(const TBooksReply&)> done) {
  client_->Call(QStringLiteral("/GetAuditTrail"), [filter, afterSeq](QXmlStreamWriter& w) {
    const auto put = [&w](const char* name, const QString& value) {
      if (!value.isEmpty()) w.writeTextElement(QString::fromLatin1(name), value);
    };
    put("from", filter.From);
    put("to", filter.To);
    put("entity", filter.Entity);
    put("user", filter.User);
    put("afterseq", afterSeq);
  }, std::move(done));
}

void TTrailView::Show() {
  // Allows one request at a time; the reply callback clears busy_.
  if (busy_) return;
  const TTrailFilter filter = Filter();
  // Compares the dates themselves, so a reversed period is never sent.
  if (period_->isChecked() && from_->date() > to_->date()) {
    Say(QStringLiteral("The period ends before it begins."), true);
    return;
  }
  SetBusy(true);
  // The filter is captured by value and stored only on success, so a failed Show leaves rows_ and
  // filter_ as they were.
  Fetch(filter, {}, [this, filter](const TBooksReply& reply) {
    SetBusy(false);
    if (!reply.Ok) {
      Say(reply.Error, true);
      return;
    }
    filter_ = filter;
    rows_.clear();
    for (const TReplyNode* e : reply.Root.Items(QStringLiteral("Entries"), QStringLiteral("Entry"))) rows_.push_back(TrailRowOf(*e));
    // Only "1" means the service holds entries past this batch; any other value, or none, ends the
    // fetching.
    more_ = reply.Root.Value(QStringLiteral("more")) == QLatin1String("1");
    page_ = 0;
    Say(rows_.empty() ? QStringLiteral("No entries match the filters.") : QString());
    ShowPage();
  });
}

void TTrailView::NextPage() {
  if (busy_) return;
  // end is one past the last index of this page: at 100 rows a page, page 0 gives 100, and if
  // rows_ holds 250 rows the next page is already in hand.
  const std::size_t end = static_cast<std::size_t>(page_ + 1) * RowsPerPage();
  if (end < rows_.size()) {
    ++page_;
    ShowPage();
    return;
  }
  // Otherwise the next page needs the batch after the last held seq, which only exists when more_
  // is set and a row is held.
  if (!more_ || rows_.empty()) return;
  SetBusy(true);
  Fetch(filter_, rows_.back().Seq, [this](const TBooksReply& reply) {
    SetBusy(false);
    if (!reply.Ok) {
      Say(reply.Error, true);
      return;
    }
    for (const TReplyNode* e : reply.Root.Items(QStringLiteral("Entries"), QStringLiteral("Entry"))) rows_.push_back(TrailRowOf(*e));
    more_ = reply.Root.Value(QStringLiteral("more")) == QLatin1String("1");
    // Moves on only if the new batch reaches the next page: at page 1 with 100 rows a page, 200
    // rows stay on page 1 because 200 > 200 fails, while 201 rows move to page 2.
    if (rows_.size() > static_cast<std::size_t>(page_ + 1) * RowsPerPage()) ++page_;
    ShowPage();
  });
}

void TTrailView::PreviousPage() {
  if (busy_ || page_ == 0) return;
  --page_;
  ShowPage();
}

void TTrailView::ShowPage() {
  const std::size_t per = static_cast<std::size_t>(RowsPerPage());
  // When page_ points past rows_, for example with no rows at all, first is at or beyond last and
  // the table gets no rows.
  const std::size_t first = static_cast<std::size_t>(page_) * per;
  const std::size_t last = std::min(rows_.size(), first + per);
  table_->setRowCount(static_cast<int>(last > first ? last - first : 0));
  for (std::size_t i = first; i < last; ++i) {
    const TTrailRow& r = rows_[i];
    // Falls back to the user id when the name is empty.
    const QString user = r.UserName.isEmpty() ? r.UserId : r.UserName;
    const QString cells[] = {r.Seq, r.At, user, r.Address, r.Operation, r.Entity, r.EntityKey, r.Changes};
    for (int c = 0; c < static_cast<int>(std::size(cells)); ++c) {
      auto* item = new QTableWidgetItem(cells[c]);
      // Column 7 is Changes, the stretched last column; its tooltip shows the whole text.
      if (c == 7) item->setToolTip(cells[c]);
      table_->setItem(static_cast<int>(i - first), c, item);
    }
  }
  table_->resizeColumnsToContents();
  // For example, page 1 at 100 rows a page, with 250 rows held and more_ set, reads "Entries 101
  // to 200 of more than 250".
  position_->setText(last > first ? QStringLiteral("Entries %1 to %2%3")
                                        .arg(first + 1)
                                        .arg(last)
                                        .arg(more_ ? QStringLiteral(" of more than %1").arg(rows_.size())
                                                   : QStringLiteral(" of %1").arg(rows_.size()))
                                  : QStringLiteral("No entries"));
  previous_->setEnabled(!busy_ && page_ > 0);
  // Next is enabled when a held row lies past this page, or when the service holds more after the
  // last row.
  next_->setEnabled(!busy_ && (last < rows_.size() || (more_ && !rows_.empty())));
  // Export asks the service again instead of writing rows_, so it needs a login.
  export_->setEnabled(!busy_ && client_->IsLoggedIn());
  show_->setEnabled(!busy_);
}

// Dropping more_ as well keeps Next disabled until a new Show.
void TTrailView::Clear() {
  rows_.clear();
  more_ = false;
  page_ = 0;
  Say({});
  ShowPage();
}

// Redraws the page so that every button follows the new state.
void TTrailView::SetBusy(bool busy) {
  busy_ = busy;
  ShowPage();
}

void TTrailView::Say(const QString& text, bool error) { ShowStatus(status_, text, error); }

void TTrailView::Export() {
  if (busy_) return;
  // An empty file name from the dialog means nothing is written.
  const QString file = ChooseSaveFile(this, QDir::home().filePath(QStringLiteral("audit-trail.csv")));
  if (file.isEmpty()) return;
  // QSaveFile writes to a temporary file and replaces the target only on commit(), so a failed
  // export leaves an existing file as it was.
  exportFile_ = std::make_unique<QSaveFile>(file);
  // The trail names users, addresses and amounts: the export is its owner's alone (0600), as the
  // service's backups are, whatever the umask or the permissions of a file it replaces.
  if (!exportFile_->open(QIODevice::WriteOnly) ||
      !exportFile_->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
    // Reads the error before reset() destroys the object.
    const QString error = exportFile_->errorString();
    exportFile_.reset();
    Say(QStringLiteral("Cannot write %1: %2").arg(file, error), true);
    return;
  }
  QStringList header;
  for (const char* h : kCsvHeader) header.append(QString::fromLatin1(h));
  exportFile_->write(CsvRecord(header));
  // Counts the rows across all batches for the closing message.
  exported_ = 0;
  // The export uses the boxes as they are now; it stores them in filter_ so the batch callbacks
  // can reach them.
  filter_ = Filter();
  SetBusy(true);
  Say(QStringLiteral("Exporting..."));
  // An empty seq asks for the first batch.
  ExportBatch({});
}

// Every batch of the filters in turn, until the service has no more.
void TTrailView::ExportBatch(const QString& afterSeq) {
  // Each callback either starts the next request or ends the export, so exactly one request is
  // under way until FinishExport.
  Fetch(filter_, afterSeq, [this](const TBooksReply& reply) {
    if (!reply.Ok) {
      FinishExport(reply.Error);
      return;
    }
    QString last;
    for (const TReplyNode* e : reply.Root.Items(QStringLiteral("Entries"), QStringLiteral("Entry"))) {
      const TTrailRow row = TrailRowOf(*e);
      exportFile_->write(CsvRecord(CsvFields(row)));
      last = row.Seq;
      ++exported_;
    }
    // The batch's last seq must be present: an empty one would send no afterseq and start again
    // from the first batch.
    if (reply.Root.Value(QStringLiteral("more")) == QLatin1String("1") && !last.isEmpty()) {
      ExportBatch(last);
    } else {
      FinishExport({});
    }
  });
}

// This is the only exit of an export; it runs on success and on every failure.
void TTrailView::FinishExport(const QString& error) {
  const QString file = exportFile_->fileName();
  QString failure = error;
  // Commits only when no error came earlier; a failed commit becomes the error.
  if (failure.isEmpty() && !exportFile_->commit()) failure = exportFile_->errorString();
  // Drops the temporary file so the target keeps its old contents.
  if (!failure.isEmpty()) exportFile_->cancelWriting();
  // The reset comes before SetBusy, so exportFile_ is null whenever the view is idle.
  exportFile_.reset();
  SetBusy(false);
  if (!failure.isEmpty()) {
    Say(QStringLiteral("The export to %1 failed: %2").arg(file, failure), true);
    return;
  }
  Say(QStringLiteral("%1 entries written to %2").arg(exported_).arg(QDir::toNativeSeparators(file)));
  // Emitted only after a successful commit.
  emit Exported(file);
}

}  // namespace qv::desktop
