#include "processor/ops/DataPacket.h"

#include <set>
#include <string_view>
#include <vector>

#include "processor/db/DbError.h"
#include "processor/xml/ReplyDocument.h"

namespace qv::ops {
namespace {

using db::TColumnType;

// How one column's values are written.
enum class TValueForm { Text, Number, Date, Time, DateTime, Boolean };

struct TFieldForm {
  const char* FieldType;
  TValueForm Form;
};

TFieldForm FormOf(const db::TColumn& column) {
  switch (column.Type) {
    case TColumnType::Text:
    case TColumnType::FixedText: return {"string", TValueForm::Text};
    case TColumnType::SmallInt: return {"i2", TValueForm::Number};
    case TColumnType::Integer: return {"i4", TValueForm::Number};
    case TColumnType::BigInt: return {"i8", TValueForm::Number};
    case TColumnType::Fixed: return {"fixed", TValueForm::Number};
    case TColumnType::Float:
    case TColumnType::Double: return {"r8", TValueForm::Number};
    case TColumnType::Date: return {"date", TValueForm::Date};
    case TColumnType::Time: return {"time", TValueForm::Time};
    case TColumnType::Timestamp: return {"dateTime", TValueForm::DateTime};
    case TColumnType::Boolean: return {"boolean", TValueForm::Boolean};
    default: throw db::TDbError("Column " + column.Name + " has a type a data packet cannot hold");
  }
}

// Column names become attribute names of every row, so they must be plain ASCII XML names.
void CheckName(const std::string& name, std::set<std::string>& seen) {
  for (unsigned char c : name) {
    if (c >= 0x80) throw db::TDbError("Column name " + name + " cannot name a data packet field");
  }
  if (!xml::IsXmlName(name)) throw db::TDbError("Column name '" + name + "' cannot name a data packet field");
  if (!seen.insert(name).second) throw db::TDbError("Column name " + name + " occurs twice in the result");
}

void AppendField(std::string& out, const db::TColumn& column, const TFieldForm& form) {
  out += "<FIELD attrname=\"";
  out += column.Name;
  out += "\" fieldtype=\"";
  out += form.FieldType;
  out += '"';
  if (form.Form == TValueForm::Text) {
    out += " WIDTH=\"" + std::to_string(column.Chars) + '"';
  } else if (column.Type == TColumnType::Fixed) {
    out += " WIDTH=\"" + std::to_string(column.Precision) + "\" DECIMALS=\"" + std::to_string(column.Scale) + '"';
  }
  out += "/>";
}

// Appends value as exactly digits decimal digits, with leading zeros.
void AppendDigits(std::string& out, int value, int digits) {
  char buf[8];
  for (int i = digits - 1; i >= 0; --i, value /= 10) buf[i] = static_cast<char>('0' + value % 10);
  out.append(buf, static_cast<std::size_t>(digits));
}

void AppendDate(std::string& out, const db::TDate& d) {  // YYYYMMDD
  AppendDigits(out, d.Year, 4);
  AppendDigits(out, d.Month, 2);
  AppendDigits(out, d.Day, 2);
}

void AppendTime(std::string& out, const db::TTime& t) {  // HH:MM:SSmmm
  AppendDigits(out, t.Hour, 2);
  out += ':';
  AppendDigits(out, t.Minute, 2);
  out += ':';
  AppendDigits(out, t.Second, 2);
  AppendDigits(out, t.Millisecond, 3);
}

// Text as an attribute value: runs of plain ASCII go in whole, everything else escaped.
void AppendText(std::string& out, std::string_view text) {
  std::size_t plain = 0;
  while (plain < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[plain]);
    if (c < 0x20 || c >= 0x80 || c == '<' || c == '>' || c == '&' || c == '"') break;
    ++plain;
  }
  out.append(text.data(), plain);
  if (plain < text.size()) xml::AppendEscaped(out, text.substr(plain), true);
}

void AppendValue(std::string& out, const db::TStatement& row, std::size_t i, TValueForm form) {
  switch (form) {
    case TValueForm::Text: AppendText(out, row.Text(i)); break;
    case TValueForm::Number: out += row.Text(i); break;
    case TValueForm::Date: AppendDate(out, row.Date(i)); break;
    case TValueForm::Time: AppendTime(out, row.Time(i)); break;
    case TValueForm::DateTime:
      AppendDate(out, row.Date(i));
      out += 'T';
      AppendTime(out, row.Time(i));
      break;
    case TValueForm::Boolean: out += row.Text(i) == "true" ? "TRUE" : "FALSE"; break;
  }
}

// The packet is written into blocks of a fixed size and joined once at the end, each block freed
// as soon as it has been copied: growing one string would copy what is written at every step and
// hold the old and the new copy at once (twice the packet), the blocks hold the packet once plus
// one block.
class TBlocks {
 public:
  static constexpr std::size_t kBlockBytes = 1024 * 1024;
  static constexpr std::size_t kRowRoom = 64 * 1024;  // a row usually fits in what is left

  explicit TBlocks(std::string first) : current_(std::move(first)) { current_.reserve(kBlockBytes); }
  std::string& Current() {
    if (current_.capacity() - current_.size() < kRowRoom) {
      full_.push_back(std::move(current_));
      current_ = std::string();
      current_.reserve(kBlockBytes);
    }
    return current_;
  }
  std::string Join() {
    if (full_.empty()) {
      current_.shrink_to_fit();
      return std::move(current_);
    }
    std::size_t total = current_.size();
    for (const std::string& block : full_) total += block.size();
    std::string out;
    out.reserve(total);
    for (std::string& block : full_) {
      out += block;
      std::string().swap(block);
    }
    out += current_;
    std::string().swap(current_);
    return out;
  }

 private:
  std::vector<std::string> full_;
  std::string current_;
};

}  // namespace

std::string WriteDataPacket(db::TStatement& opened) {
  const std::vector<db::TColumn>& columns = opened.Columns();
  std::vector<TValueForm> forms;
  std::vector<std::string> prefixes;  // ` NAME="` of each column
  std::set<std::string> seen;

  std::string out = "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>";
  for (const db::TColumn& column : columns) {
    CheckName(column.Name, seen);
    const TFieldForm form = FormOf(column);
    AppendField(out, column, form);
    forms.push_back(form.Form);
    prefixes.push_back(" " + column.Name + "=\"");
  }
  out += "</FIELDS><PARAMS/></METADATA><ROWDATA>";
  TBlocks blocks(std::move(out));
  while (opened.Fetch()) {
    std::string& part = blocks.Current();
    part += "<ROW";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (opened.IsNull(i)) continue;
      part += prefixes[i];
      AppendValue(part, opened, i, forms[i]);
      part += '"';
    }
    part += "/>";
  }
  blocks.Current() += "</ROWDATA></DATAPACKET>";
  return blocks.Join();
}

}  // namespace qv::ops
