// BooksCheckView: runs the service's books check on request and lists its findings (kind, key,
// detail), or says that the books are in order.
#pragma once
#include <QWidget>

#include "desktop/BooksClient.h"

class QLabel;
class QPushButton;
class QTableWidget;

namespace qv::desktop {

class TBooksCheckView : public QWidget {
  Q_OBJECT
 public:
  TBooksCheckView(TBooksClient* client, QWidget* parent = nullptr);
  void Run();
  void Clear();
  bool Busy() const { return busy_; }

 private:
  void Show(const TBooksReply& reply);

  TBooksClient* client_;
  QPushButton* run_;
  QLabel* result_;
  QTableWidget* findings_;
  bool busy_ = false;
};

}  // namespace qv::desktop
