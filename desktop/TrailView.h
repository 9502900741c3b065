// TrailView: the audit trail on the Books tab: filters (period, entity, user), a table of the
// entries a page at a time, and an export of every entry the filters let through to a CSV file.
// The service hands the trail out in large batches (continued after the last seq it sent); the
// view asks for the next batch only when the reader pages past what it holds.
#pragma once
#include <QWidget>
#include <memory>
#include <vector>

#include "desktop/BooksClient.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QSaveFile;
class QSpinBox;
class QTableWidget;

namespace qv::desktop {

// One entry as listed.
struct TTrailRow {
  QString Seq, At, UserId, UserName, Address, Operation, Entity, EntityKey, Changes, Hash;
};

// The filters of one listing; empty texts are no filter.
struct TTrailFilter {
  QString From, To, Entity, User;  // dates as YYYY-MM-DD
};

// The changes of an entry in one line: "field: old -> new; …".
QString ChangesText(const TReplyNode* changes);
TTrailRow TrailRowOf(const TReplyNode& entry);
// One CSV record (every field quoted, quotes doubled, CR LF at the end).
QByteArray CsvRecord(const QStringList& fields);

class TTrailView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kDefaultRowsPerPage = 100;

  TTrailView(TBooksClient* client, QWidget* parent = nullptr);
  ~TTrailView() override;  // an export under way is dropped, its file left as it was

  void Show();          // lists the first page with the filters as they are now
  void NextPage();
  void PreviousPage();
  void Export();        // asks for a file and writes every entry of the filters to it
  void Clear();         // after a logout

  TTrailFilter Filter() const;
  int Page() const { return page_; }
  int RowsPerPage() const;
  bool Busy() const { return busy_; }

 signals:
  void Exported(const QString& file);

 private:
  void Fetch(const TTrailFilter& filter, const QString& afterSeq, std::function<void(const TBooksReply&)> done);
  void ShowPage();
  void ExportBatch(const QString& afterSeq);
  void FinishExport(const QString& error);
  void SetBusy(bool busy);
  void Say(const QString& text, bool error = false);

  TBooksClient* client_;
  QCheckBox* period_;
  QDateEdit* from_;
  QDateEdit* to_;
  QComboBox* entity_;
  QLineEdit* user_;
  QPushButton* show_;
  QTableWidget* table_;
  QPushButton* previous_;
  QPushButton* next_;
  QLabel* position_;
  QSpinBox* rowsPerPage_;
  QPushButton* export_;
  QLabel* status_;

  TTrailFilter filter_;           // of the rows held
  std::vector<TTrailRow> rows_;   // every entry fetched so far, in seq order
  bool more_ = false;             // the service holds entries after the last one fetched
  int page_ = 0;
  bool busy_ = false;
  std::unique_ptr<QSaveFile> exportFile_;
  qint64 exported_ = 0;
};

}  // namespace qv::desktop
