/*
 * Prepares SQL on the transaction's attachment, runs it with parameters and decodes result rows.
 * The constructor prepares the statement, records a TSlot per output column and sizes one output
 * buffer. Execute and Open call BuildInput, which declares every parameter as UTF8 VARCHAR of its
 * exact length or as a blob id, writing blob text into the same transaction first. Fetch
 * overwrites that output buffer with the next row, and the accessors decode it through Decode and
 * Format. Open closes any earlier cursor first. Impl's destructor closes the cursor before it
 * frees the statement.
 */
#include "processor/db/Statement.h"

#include <ibase.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "processor/db/Attachment.h"
#include "processor/db/Firebird.h"
#include "processor/db/Transaction.h"

namespace qv::db {
namespace {

constexpr unsigned kUtf8 = 4;
// Both the size of each written segment and the read buffer: a 70000-byte text is written as
// 32768, 32768 and 4464 bytes.
constexpr std::size_t kBlobSegment = 32768;

// The most bytes one character takes in the charset, used to turn a column's byte length into
// characters: a UTF8 CHAR(10) has length 40, so 40 / 4 = 10. Any other charset counts one byte per
// character.
unsigned BytesPerChar(unsigned charset) {
  switch (charset) {
    case 4: return 4;  // UTF8
    case 3: return 3;  // UNICODE_FSS
    default: return 1;
  }
}

// Masking bit 0 drops the nullable flag. An integer type with a negative scale is a fixed-point
// number: SQL_LONG with scale -2 gives Fixed, with scale 0 gives Integer.
TColumnType TypeOf(unsigned sqlType, int scale) {
  switch (sqlType & ~1u) {
    case SQL_VARYING: return TColumnType::Text;
    case SQL_TEXT: return TColumnType::FixedText;
    case SQL_SHORT: return scale < 0 ? TColumnType::Fixed : TColumnType::SmallInt;
    case SQL_LONG: return scale < 0 ? TColumnType::Fixed : TColumnType::Integer;
    case SQL_INT64: return scale < 0 ? TColumnType::Fixed : TColumnType::BigInt;
    case SQL_FLOAT: return TColumnType::Float;
    case SQL_DOUBLE: case SQL_D_FLOAT: return TColumnType::Double;
    case SQL_TYPE_DATE: return TColumnType::Date;
    case SQL_TYPE_TIME: return TColumnType::Time;
    case SQL_TIMESTAMP: return TColumnType::Timestamp;
    case SQL_BOOLEAN: return TColumnType::Boolean;
    case SQL_BLOB: return TColumnType::Blob;
    default: return TColumnType::Other;
  }
}

// The decimal digits each integer storage type is given as its column precision; 0 for every other
// type.
unsigned PrecisionOf(unsigned sqlType) {
  switch (sqlType & ~1u) {
    case SQL_SHORT: return 4;
    case SQL_LONG: return 9;
    case SQL_INT64: return 18;
    default: return 0;
  }
}

// A positive scale appends zeros: 12 with scale 2 gives "1200", while 0 stays "0". A negative
// scale inserts a point: -1234 with scale -2 becomes "1234", then "12.34", then "-12.34".
std::string ScaledText(std::int64_t value, int scale) {
  if (scale >= 0) {
    std::string s = std::to_string(value);
    if (value != 0) s.append(static_cast<std::size_t>(scale), '0');
    return s;
  }
  const unsigned digits = static_cast<unsigned>(-scale);
  const bool negative = value < 0;
  // Work on the magnitude as unsigned so INT64_MIN is safe.
  std::uint64_t magnitude = negative ? (~static_cast<std::uint64_t>(value) + 1) : static_cast<std::uint64_t>(value);
  std::string s = std::to_string(magnitude);
  // Pads to one more digit than the scale so a zero stands before the point: 5 with scale -3
  // becomes "0005", then "0.005".
  if (s.size() <= digits) s.insert(0, digits - s.size() + 1, '0');
  s.insert(s.size() - digits, ".");
  return negative ? "-" + s : s;
}

// A fixed-length text of n characters arrives padded with blanks to its byte length; keep n characters.
std::size_t BytesOfChars(const char* data, std::size_t bytes, unsigned chars) {
  std::size_t pos = 0;
  // Counts characters by UTF-8 lead bytes and jumps over the continuation bytes, so the blank
  // padding after the last kept character is dropped.
  for (unsigned c = 0; c < chars && pos < bytes; ++c) {
    const unsigned char lead = static_cast<unsigned char>(data[pos]);
    // A lead below 0x80 takes 1 byte, below 0xE0 2, below 0xF0 3, otherwise 4.
    pos += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  // The last lead may claim more bytes than remain; the result never passes the field's length.
  return std::min(pos, bytes);
}

// A text written into a new blob of the transaction; its id goes into the parameter.
ISC_QUAD WriteBlob(TTransaction& tra, const std::string& text) {
  ISC_QUAD id{};
  // createBlob fills id, which the caller stores as the parameter's value. If a later call throws
  // before close, the handle lets go of the interface.
  THandle<Firebird::IBlob> blob(
      Call([&](auto* st) { return tra.Attachment().Handle()->createBlob(st, tra.Handle(), &id, 0, nullptr); }));
  for (std::size_t at = 0; at < text.size(); at += kBlobSegment) {
    const auto length = static_cast<unsigned>(std::min<std::size_t>(kBlobSegment, text.size() - at));
    Call([&](auto* st) { blob->putSegment(st, length, text.data() + at); });
  }
  Call([&](auto* st) { blob->close(st); });
  blob.Take();  // a successful close has released the interface
  return id;
}

// The whole content of a blob as text.
std::string ReadBlob(TTransaction& tra, ISC_QUAD id) {
  THandle<Firebird::IBlob> blob(
      Call([&](auto* st) { return tra.Attachment().Handle()->openBlob(st, tra.Handle(), &id, 0, nullptr); }));
  std::string text;
  // The whole segment buffer lives on the stack.
  char chunk[kBlobSegment];
  for (;;) {
    unsigned got = 0;
    const int r = Call([&](auto* st) { return blob->getSegment(st, sizeof chunk, chunk, &got); });
    // Only RESULT_NO_DATA ends the loop. A segment longer than the buffer arrives in pieces, each
    // appended with its byte count in got.
    if (r == Firebird::IStatus::RESULT_NO_DATA) break;
    text.append(chunk, got);
  }
  Call([&](auto* st) { blob->close(st); });
  blob.Take();  // a successful close has released the interface
  return text;
}

// Where one result column sits in the output message and how the engine stores it there.
struct TSlot {
  unsigned Type = 0;  // SQL_* without the nullable bit
  int Scale = 0;      // as the engine reports it: negative for digits after the point
  // The column's byte length in the message; for text it is also the base of the character count.
  unsigned Length = 0;
  unsigned Charset = 0;
  // Byte positions in outBuf_ of the value and of its short null indicator.
  unsigned Offset = 0;
  unsigned NullOffset = 0;
};

// One column's value in the current row, read out of the message once; which fields hold it
// depends on the slot's type.
struct TValue {
  std::int64_t Whole = 0;   // whole-number and fixed-point columns (unscaled), booleans
  double Real = 0;          // floating-point columns
  TDate Day;                // DATE and TIMESTAMP
  TTime Clock;              // TIME and TIMESTAMP
  // Points into the output buffer, so it is valid only until the next fetch or execute.
  std::string_view Chars;   // text columns
  ISC_QUAD Blob{};          // blob columns: the id, read on demand
};

template <typename T>
T Load(const unsigned char* p) {
  // The value is copied out with memcpy, so the message offset needs no alignment for T.
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

TDate DecodeDate(ISC_DATE date) {
  unsigned y = 0, m = 0, d = 0;
  Util()->decodeDate(date, &y, &m, &d);
  return TDate{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)};
}

TTime DecodeTime(ISC_TIME time) {
  unsigned h = 0, mi = 0, s = 0, frac = 0;
  Util()->decodeTime(time, &h, &mi, &s, &frac);
  // The fraction arrives in ten-thousandths of a second; dividing by ten gives milliseconds: 12345
  // becomes 1234.
  return TTime{static_cast<int>(h), static_cast<int>(mi), static_cast<int>(s), static_cast<int>(frac / 10)};
}

TValue Decode(const TSlot& slot, const unsigned char* p) {
  TValue v;
  switch (slot.Type) {
    // A VARCHAR is stored as a two-byte length followed by its bytes.
    case SQL_VARYING: v.Chars = {reinterpret_cast<const char*>(p + 2), Load<std::uint16_t>(p)}; break;
    case SQL_TEXT: {
      const auto* text = reinterpret_cast<const char*>(p);
      // Keeps only the declared number of characters: a UTF8 CHAR(10) of 40 bytes keeps its 10
      // characters and drops the padding blanks.
      v.Chars = {text, BytesOfChars(text, slot.Length, slot.Length / BytesPerChar(slot.Charset))};
      break;
    }
    case SQL_SHORT: v.Whole = Load<std::int16_t>(p); break;
    case SQL_LONG: v.Whole = Load<std::int32_t>(p); break;
    case SQL_INT64: v.Whole = Load<std::int64_t>(p); break;
    // A boolean is one byte; any nonzero byte reads as 1.
    case SQL_BOOLEAN: v.Whole = *p != 0; break;
    case SQL_FLOAT: v.Real = Load<float>(p); break;
    case SQL_DOUBLE: case SQL_D_FLOAT: v.Real = Load<double>(p); break;
    case SQL_TYPE_DATE: v.Day = DecodeDate(Load<ISC_DATE>(p)); break;
    case SQL_TYPE_TIME: v.Clock = DecodeTime(Load<ISC_TIME>(p)); break;
    case SQL_TIMESTAMP: {
      const auto stamp = Load<ISC_TIMESTAMP>(p);
      v.Day = DecodeDate(stamp.timestamp_date);
      v.Clock = DecodeTime(stamp.timestamp_time);
      break;
    }
    case SQL_BLOB: v.Blob = Load<ISC_QUAD>(p); break;
    default: break;
  }
  return v;
}

// The column's text form (see the header) for every type but blobs; throws for types that have none.
std::string Format(const TSlot& slot, const TValue& v, const TColumn& column) {
  // Holds the longest formatted value, a timestamp, with room to spare.
  char buf[64];
  switch (slot.Type) {
    case SQL_VARYING: case SQL_TEXT: return std::string(v.Chars);
    case SQL_SHORT: case SQL_LONG: case SQL_INT64: return ScaledText(v.Whole, slot.Scale);
    case SQL_BOOLEAN: return v.Whole ? "true" : "false";
    // %.7g and %.15g print the digits a float or a double holds: 1.0/3 as a double prints
    // 0.333333333333333. Times print without their fraction.
    case SQL_FLOAT: std::snprintf(buf, sizeof buf, "%.7g", v.Real); return buf;
    case SQL_DOUBLE: case SQL_D_FLOAT: std::snprintf(buf, sizeof buf, "%.15g", v.Real); return buf;
    case SQL_TYPE_DATE:
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", v.Day.Year, v.Day.Month, v.Day.Day);
      return buf;
    case SQL_TYPE_TIME:
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", v.Clock.Hour, v.Clock.Minute, v.Clock.Second);
      return buf;
    case SQL_TIMESTAMP:
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", v.Day.Year, v.Day.Month, v.Day.Day,
                    v.Clock.Hour, v.Clock.Minute, v.Clock.Second);
      return buf;
    default:
      // Types outside these cases, such as arrays, have no text form.
      throw TDbError("Column " + column.Name + " has a type that cannot be read as text");
  }
}

// The input message: every parameter as VARCHAR in UTF8 of exactly its length, or NULL; a
// parameter of a blob column as the id of a new blob holding its text, whatever its length.
struct TInput {
  // Stays empty when the statement takes no parameters; execute then gets null metadata and a null
  // buffer.
  THandle<Firebird::IMessageMetadata> Meta;
  std::vector<unsigned char> Buffer;
  std::vector<bool> Blobs;
};

// Declares parameter i in the form its value travels in; tells whether that is a blob.
bool DeclareParam(Firebird::IMessageMetadata* declared, Firebird::IMetadataBuilder* builder, unsigned i,
                  const TParam& param) {
  // A blob parameter keeps its declared subtype. A text blob is given the UTF8 charset, so its
  // written text is taken as UTF8.
  if ((Call([&](auto* st) { return declared->getType(st, i); }) & ~1u) == SQL_BLOB) {
    const int subType = Call([&](auto* st) { return declared->getSubType(st, i); });
    Call([&](auto* st) {
      builder->setType(st, i, SQL_BLOB + 1);
      builder->setSubType(st, i, subType);
      builder->setCharSet(st, i, subType == isc_blob_text ? kUtf8 : 0);
    });
    return true;
  }
  // NULL and empty values are declared with length 1. Since each length follows the value, the
  // message layout can differ from call to call.
  const unsigned len = param ? static_cast<unsigned>(param->size()) : 0;
  Call([&](auto* st) {
    builder->setType(st, i, SQL_VARYING + 1);
    builder->setSubType(st, i, 0);
    builder->setScale(st, i, 0);
    builder->setCharSet(st, i, kUtf8);
    builder->setLength(st, i, len == 0 ? 1 : len);
  });
  return false;
}

TInput InputLayout(Firebird::IStatement* statement, const std::vector<TParam>& params) {
  const THandle<Firebird::IMessageMetadata> declared(Call([&](auto* st) { return statement->getInputMetadata(st); }));
  const unsigned count = Call([&](auto* st) { return declared->getCount(st); });
  // Too many or too few parameters fail before any blob is written.
  if (count != params.size()) {
    throw TDbError("Statement expects " + std::to_string(count) + " parameters, " + std::to_string(params.size()) + " given");
  }
  TInput in;
  if (count == 0) return in;
  const THandle<Firebird::IMetadataBuilder> builder(Call([&](auto* st) { return declared->getBuilder(st); }));
  for (unsigned i = 0; i < count; ++i) in.Blobs.push_back(DeclareParam(declared.Get(), builder.Get(), i, params[i]));
  in.Meta.Reset(Call([&](auto* st) { return builder->getMetadata(st); }));
  return in;
}

// Puts one present value at its place in the message.
void StoreParam(TTransaction& tra, bool blob, const std::string& value, unsigned char* at) {
  if (blob) {
    const ISC_QUAD id = WriteBlob(tra, value);
    std::memcpy(at, &id, sizeof id);
    return;
  }
  // Values over 32765 bytes are refused before their two-byte length is written.
  if (value.size() > 32765) throw TDbError("Parameter value too long");
  const auto len = static_cast<std::uint16_t>(value.size());
  std::memcpy(at, &len, sizeof len);
  std::memcpy(at + 2, value.data(), len);
}

TInput BuildInput(TTransaction& tra, Firebird::IStatement* statement, const std::vector<TParam>& params) {
  TInput in = InputLayout(statement, params);
  if (!in.Meta) return in;
  in.Buffer.assign(Call([&](auto* st) { return in.Meta->getMessageLength(st); }), 0);
  for (unsigned i = 0; i < params.size(); ++i) {
    const unsigned off = Call([&](auto* st) { return in.Meta->getOffset(st, i); });
    const unsigned nullOff = Call([&](auto* st) { return in.Meta->getNullOffset(st, i); });
    // The null indicator -1 marks NULL and 0 marks a value. The value's bytes of a NULL stay zero.
    auto* indicator = reinterpret_cast<short*>(&in.Buffer[nullOff]);
    if (!params[i]) { *indicator = -1; continue; }
    *indicator = 0;
    // Blob parameters are written into the transaction here, before the statement runs.
    StoreParam(tra, in.Blobs[i], *params[i], &in.Buffer[off]);
  }
  return in;
}

}  // namespace

// Holds the raw statement and cursor interfaces, ended through EndQuietly, plus the output layout
// shared by Execute, Fetch and the accessors.
struct TStatement::Impl {
  explicit Impl(TTransaction& t) : transaction_(t) {}
  ~Impl() {
    // The cursor must end before the statement it belongs to is freed.
    EndQuietly(cursor_, [](auto* c, auto* st) { c->close(st); });
    EndQuietly(statement_, [](auto* s, auto* st) { s->free(st); });
  }

  TTransaction& transaction_;
  Firebird::IStatement* statement_ = nullptr;
  Firebird::IResultSet* cursor_ = nullptr;
  THandle<Firebird::IMessageMetadata> outMeta_;
  std::vector<unsigned char> outBuf_;
  std::vector<TSlot> slots_;

  // at() makes an out-of-range column throw std::out_of_range. Any nonzero indicator means NULL.
  bool IsNull(std::size_t i) const { return *reinterpret_cast<const short*>(&outBuf_.at(slots_.at(i).NullOffset)) != 0; }
  TValue Value(std::size_t i) const { return Decode(slots_[i], &outBuf_[slots_[i].Offset]); }
};

TStatement::TStatement(TTransaction& transaction, const std::string& sql) : impl_(std::make_unique<Impl>(transaction)) {
  auto& im = *impl_;
  // Prepared in dialect 3, with the metadata fetched together with the prepare.
  im.statement_ = Call([&](auto* st) {
    return transaction.Attachment().Handle()->prepare(st, transaction.Handle(), 0, sql.c_str(), SQL_DIALECT_V6,
                                                      Firebird::IStatement::PREPARE_PREFETCH_METADATA);
  });
  im.outMeta_.Reset(Call([&](auto* st) { return im.statement_->getOutputMetadata(st); }));
  const unsigned count = Call([&](auto* st) { return im.outMeta_->getCount(st); });
  for (unsigned i = 0; i < count; ++i) {
    TColumn col;
    TSlot slot;
    Call([&](auto* st) {
      auto* meta = im.outMeta_.Get();
      col.Name = meta->getAlias(st, i);
      slot = TSlot{meta->getType(st, i) & ~1u, meta->getScale(st, i), meta->getLength(st, i), meta->getCharSet(st, i),
                   meta->getOffset(st, i), meta->getNullOffset(st, i)};
    });
    col.Type = TypeOf(slot.Type, slot.Scale);
    col.Scale = slot.Scale < 0 ? -slot.Scale : 0;
    col.Precision = PrecisionOf(slot.Type);
    if (col.Type == TColumnType::Text || col.Type == TColumnType::FixedText) col.Chars = slot.Length / BytesPerChar(slot.Charset);
    im.slots_.push_back(slot);
    columns_.push_back(std::move(col));
  }
  // One buffer sized once and reused by every execute and fetch.
  im.outBuf_.assign(Call([&](auto* st) { return im.outMeta_->getMessageLength(st); }), 0);
}

TStatement::~TStatement() = default;

void TStatement::Execute(const std::vector<TParam>& params) {
  auto& im = *impl_;
  TInput in = BuildInput(im.transaction_, im.statement_, params);
  auto* tra = im.transaction_.Handle();
  Call([&](auto* st) {
    // A statement with output columns, such as one with a RETURNING clause, leaves its single row
    // in outBuf_ for the accessors.
    im.statement_->execute(st, tra, in.Meta.Get(), in.Buffer.empty() ? nullptr : in.Buffer.data(),
                           columns_.empty() ? nullptr : im.outMeta_.Get(), columns_.empty() ? nullptr : im.outBuf_.data());
  });
}

void TStatement::Open(const std::vector<TParam>& params) {
  auto& im = *impl_;
  // Reopening first closes the previous cursor, so only one cursor is open at a time.
  Close();
  TInput in = BuildInput(im.transaction_, im.statement_, params);
  auto* tra = im.transaction_.Handle();
  im.cursor_ = Call([&](auto* st) {
    return im.statement_->openCursor(st, tra, in.Meta.Get(), in.Buffer.empty() ? nullptr : in.Buffer.data(),
                                     im.outMeta_.Get(), 0);
  });
}

bool TStatement::Fetch() {
  auto& im = *impl_;
  if (!im.cursor_) return false;
  // Returns false at the end of the rows. The cursor stays open until Close or the destructor.
  const int r = Call([&](auto* st) { return im.cursor_->fetchNext(st, im.outBuf_.data()); });
  return r == Firebird::IStatus::RESULT_OK;
}

void TStatement::Close() {
  auto& im = *impl_;
  if (!im.cursor_) return;
  // cursor_ is cleared before close, so later Fetch and Close calls see no cursor even when close
  // throws.
  auto* c = std::exchange(im.cursor_, nullptr);
  Call([&](auto* st) { c->close(st); });
}

bool TStatement::IsNull(std::size_t i) const { return impl_->IsNull(i); }

std::int64_t TStatement::Integer(std::size_t i) const {
  if (IsNull(i)) return 0;
  const TSlot& slot = impl_->slots_[i];
  // Any other type is parsed from its text: a VARCHAR "42" gives 42, and non-numeric text makes
  // std::stoll throw.
  if (slot.Type != SQL_SHORT && slot.Type != SQL_LONG && slot.Type != SQL_INT64) return std::stoll(Text(i));
  std::int64_t v = impl_->Value(i).Whole;
  // Dividing truncates toward zero: 12345 with scale -2 gives 123, and -12345 gives -123.
  for (int s = slot.Scale; s < 0; ++s) v /= 10;
  return v;
}

// The field that the slot's type does not fill keeps TValue's default: Date on a TIME column
// returns a default TDate.
TDate TStatement::Date(std::size_t i) const { return impl_->Value(i).Day; }

TTime TStatement::Time(std::size_t i) const { return impl_->Value(i).Clock; }

std::string TStatement::Text(std::size_t i) const {
  if (IsNull(i)) return {};
  const TSlot& slot = impl_->slots_[i];
  const TValue value = impl_->Value(i);
  // A blob is read whole in the statement's transaction, every time it is asked for.
  if (slot.Type == SQL_BLOB) return ReadBlob(impl_->transaction_, value.Blob);
  return Format(slot, value, columns_[i]);
}

// Returns the first column of the first row as text. With no row it returns nullopt, and a NULL
// gives an empty string. The cursor ends when st goes out of scope.
std::optional<std::string> QueryValue(TTransaction& transaction, const std::string& sql, const std::vector<TParam>& params) {
  TStatement st(transaction, sql);
  st.Open(params);
  if (!st.Fetch()) return std::nullopt;
  return st.Text(0);
}

}  // namespace qv::db
