#include "processor/ops/DataPacket.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

#include "platform/LargeBuffer.h"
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

// The packet is written into a first part of ordinary memory (all of a small packet) and, once
// that is full, into large blocks; the parts are joined once at the end, each block freed as soon
// as it has been copied. Growing one string would copy what is written at every step and hold the
// old and the new copy at once (twice the packet); the parts hold the packet once plus one block.
class TBlocks {
 public:
  static constexpr std::size_t kFirstBytes = 1024 * 1024;
  static constexpr std::size_t kBlockBytes = TLargeBlock::kHugePage;

  explicit TBlocks(std::string head) : first_(std::move(head)) { first_.reserve(kFirstBytes); }

  void Append(std::string_view text) {
    if (blocks_.empty() && first_.size() + text.size() <= kFirstBytes) {
      first_ += text;
      return;
    }
    while (!text.empty()) {
      if (blocks_.empty() || used_ == kBlockBytes) {
        blocks_.emplace_back(kBlockBytes);
        used_ = 0;
      }
      const std::size_t n = std::min(text.size(), kBlockBytes - used_);
      std::memcpy(blocks_.back().Data() + used_, text.data(), n);
      used_ += n;
      text.remove_prefix(n);
    }
  }

  std::string Join() {
    if (blocks_.empty()) {
      first_.shrink_to_fit();
      return std::move(first_);
    }
    std::string out;
    ReserveLarge(out, first_.size() + (blocks_.size() - 1) * kBlockBytes + used_);
    out += first_;
    std::string().swap(first_);
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      out.append(blocks_[i].Data(), i + 1 == blocks_.size() ? used_ : kBlockBytes);
      blocks_[i] = TLargeBlock();
    }
    return out;
  }

 private:
  std::string first_;
  std::vector<TLargeBlock> blocks_;
  std::size_t used_ = 0;  // bytes written into the last block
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
  std::string part;  // one row at a time, its storage kept from row to row
  while (opened.Fetch()) {
    part.assign("<ROW");
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (opened.IsNull(i)) continue;
      part += prefixes[i];
      AppendValue(part, opened, i, forms[i]);
      part += '"';
    }
    part += "/>";
    blocks.Append(part);
  }
  blocks.Append("</ROWDATA></DATAPACKET>");
  return blocks.Join();
}

}  // namespace qv::ops
