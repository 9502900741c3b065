// Reading the voucher tables through their index on voucherno. After an unclean stop of the
// embedded engine a data page that a committed transaction wrote can be on disk while the page
// listing the table's data pages still marks it empty: a full scan of the table skips its rows,
// a read through an index finds them. The account totals are built and checked from the lines
// read this way (and the start after an unclean stop compares both reads), so they never follow
// such a hidden picture.
#pragma once
#include <string>
#include <string_view>

namespace qv::db { class TTransaction; }

namespace qv::ledger {

// Schema upgrade step "lineindexes": an index on voucherno for every master and detail table
// that has no active index beginning with that column (a database made by another program).
void DefineLineIndexes(db::TTransaction& tr);

// The name of an active index of table whose first column is voucherno. Throws
// std::runtime_error when there is none.
std::string VouchernoIndex(db::TTransaction& tr, std::string_view table);

// The lines as the totals count them — (acccode, voucherdate, debit, credit) of every line with an
// account code, joined with its voucher — with both tables read through their voucherno index.
// A derived table for a FROM clause.
std::string IndexedLinesSql(db::TTransaction& tr);

// How many rows of table a full scan sees, and how many a read through its voucherno index sees.
std::string FullScanCountSql(std::string_view table);
std::string IndexedCountSql(db::TTransaction& tr, std::string_view table);

}  // namespace qv::ledger
