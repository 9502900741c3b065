#include "processor/ops/DataPacket.h"

#include <cstdio>
#include <set>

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

void AppendDate(std::string& out, const db::TDate& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", d.Year, d.Month, d.Day);
  out += buf;
}

void AppendTime(std::string& out, const db::TTime& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d%03d", t.Hour, t.Minute, t.Second, t.Millisecond);
  out += buf;
}

void AppendValue(std::string& out, const db::TStatement& row, std::size_t i, TValueForm form) {
  switch (form) {
    case TValueForm::Text: xml::AppendEscaped(out, row.Text(i), true); break;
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
  while (opened.Fetch()) {
    out += "<ROW";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (opened.IsNull(i)) continue;
      out += prefixes[i];
      AppendValue(out, opened, i, forms[i]);
      out += '"';
    }
    out += "/>";
  }
  out += "</ROWDATA></DATAPACKET>";
  return out;
}

}  // namespace qv::ops
