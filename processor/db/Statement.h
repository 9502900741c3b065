// TStatement: one prepared statement inside a transaction, with bound parameters and typed
// results (RAII: cursor and statement freed at destruction).
// Every parameter is handed to the engine as text (or NULL) and converted by the engine to the
// type the statement needs, so request values reach SQL as sent and only as parameters; a text
// for a blob parameter is written into a new blob, whatever its length.
// Result values are read in their column's text form: whole numbers in decimal digits, NUMERIC
// with its scale and a '.', DATE as YYYY-MM-DD, TIME as HH:MM:SS, TIMESTAMP as
// YYYY-MM-DD HH:MM:SS, a blob as its whole content.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Firebird { class IStatement; class IResultSet; class IMessageMetadata; }

namespace qv::db {

class TTransaction;

using TParam = std::optional<std::string>;  // nullopt binds NULL

enum class TColumnType { Text, FixedText, SmallInt, Integer, BigInt, Fixed, Float, Double, Date, Time, Timestamp, Boolean, Blob, Other };

struct TColumn {
  std::string Name;        // as the engine reports it (the alias, upper case unless quoted)
  TColumnType Type = TColumnType::Other;
  unsigned Chars = 0;      // text columns: length in characters
  int Scale = 0;           // numeric columns: digits after the point (0 for whole numbers)
  unsigned Precision = 0;  // numeric columns: digits in all
};

struct TDate { int Year = 0, Month = 0, Day = 0; };
struct TTime { int Hour = 0, Minute = 0, Second = 0, Millisecond = 0; };

class TStatement {
 public:
  TStatement(TTransaction& transaction, const std::string& sql);
  TStatement(const TStatement&) = delete;
  TStatement& operator=(const TStatement&) = delete;
  ~TStatement();

  // Runs a statement without a result set.
  void Execute(const std::vector<TParam>& params = {});
  // Opens the result set; Fetch moves to the next row and returns false after the last one.
  void Open(const std::vector<TParam>& params = {});
  bool Fetch();
  void Close();

  const std::vector<TColumn>& Columns() const { return columns_; }
  bool IsNull(std::size_t column) const;
  std::string Text(std::size_t column) const;      // "" for NULL
  std::int64_t Integer(std::size_t column) const;  // whole-number columns; 0 for NULL
  TDate Date(std::size_t column) const;
  TTime Time(std::size_t column) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<TColumn> columns_;
};

// Convenience: the first column of the first row as text, or nullopt when there is no row.
std::optional<std::string> QueryValue(TTransaction& transaction, const std::string& sql,
                                      const std::vector<TParam>& params = {});

}  // namespace qv::db
