#include "processor/db/Statement.h"

#include <ibase.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <stdexcept>

#include "processor/db/Attachment.h"
#include "processor/db/Firebird.h"
#include "processor/db/Transaction.h"

namespace qv::db {
namespace {

constexpr unsigned kUtf8 = 4;

unsigned BytesPerChar(unsigned charset) {
  switch (charset) {
    case 4: return 4;  // UTF8
    case 3: return 3;  // UNICODE_FSS
    default: return 1;
  }
}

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

unsigned PrecisionOf(unsigned sqlType) {
  switch (sqlType & ~1u) {
    case SQL_SHORT: return 4;
    case SQL_LONG: return 9;
    case SQL_INT64: return 18;
    default: return 0;
  }
}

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
  if (s.size() <= digits) s.insert(0, digits - s.size() + 1, '0');
  s.insert(s.size() - digits, ".");
  return negative ? "-" + s : s;
}

// A fixed-length text of n characters arrives padded with blanks to its byte length; keep n characters.
std::string CutToChars(const char* data, std::size_t bytes, unsigned chars) {
  std::size_t pos = 0;
  for (unsigned c = 0; c < chars && pos < bytes; ++c) {
    const unsigned char lead = static_cast<unsigned char>(data[pos]);
    pos += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return std::string(data, std::min(pos, bytes));
}

// A text written into a new blob of the transaction; its id goes into the parameter.
ISC_QUAD WriteBlob(TTransaction& tra, const std::string& text) {
  ISC_QUAD id{};
  auto* blob = Call([&](auto* st) { return tra.Attachment().Handle()->createBlob(st, tra.Handle(), &id, 0, nullptr); });
  try {
    for (std::size_t at = 0; at < text.size(); at += 32768) {
      const auto length = static_cast<unsigned>(std::min<std::size_t>(32768, text.size() - at));
      Call([&](auto* st) { blob->putSegment(st, length, text.data() + at); });
    }
    Call([&](auto* st) { blob->close(st); });  // releases the interface on success
  } catch (...) {
    blob->release();
    throw;
  }
  return id;
}

// The whole content of a blob as text.
std::string ReadBlob(TTransaction& tra, ISC_QUAD id) {
  auto* blob = Call([&](auto* st) { return tra.Attachment().Handle()->openBlob(st, tra.Handle(), &id, 0, nullptr); });
  std::string text;
  try {
    char chunk[32768];
    for (;;) {
      unsigned got = 0;
      const int r = Call([&](auto* st) { return blob->getSegment(st, sizeof chunk, chunk, &got); });
      if (r == Firebird::IStatus::RESULT_NO_DATA) break;
      text.append(chunk, got);
    }
    Call([&](auto* st) { blob->close(st); });  // releases the interface on success
  } catch (...) {
    blob->release();
    throw;
  }
  return text;
}

}  // namespace

struct TStatement::Impl {
  TTransaction& tra;
  Firebird::IStatement* stmt = nullptr;
  Firebird::IResultSet* cursor = nullptr;
  Firebird::IMessageMetadata* outMeta = nullptr;
  std::vector<unsigned char> outBuf;
  std::vector<unsigned> offsets, nullOffsets, types, lengths, charsets;
  std::vector<int> scales;

  explicit Impl(TTransaction& t) : tra(t) {}

  ~Impl() {
    Firebird::ThrowStatusWrapper status(Master()->getStatus());
    if (cursor) { try { cursor->close(&status); } catch (const Firebird::FbException&) { cursor->release(); } }
    if (stmt) { try { stmt->free(&status); } catch (const Firebird::FbException&) { stmt->release(); } }
    if (outMeta) outMeta->release();
    status.dispose();
  }

  // Input message: every parameter as VARCHAR in UTF8 of exactly its length, or NULL.
  struct Input {
    Firebird::IMessageMetadata* meta = nullptr;
    std::vector<unsigned char> buf;
    ~Input() { if (meta) meta->release(); }
  };

  void BuildInput(const std::vector<TParam>& params, Input& in) {
    auto* declared = Call([&](auto* st) { return stmt->getInputMetadata(st); });
    struct Rel { Firebird::IMessageMetadata* m; ~Rel() { m->release(); } } rel{declared};
    const unsigned count = Call([&](auto* st) { return declared->getCount(st); });
    if (count != params.size()) {
      throw TDbError("Statement expects " + std::to_string(count) + " parameters, " + std::to_string(params.size()) + " given");
    }
    if (count == 0) return;
    auto* builder = Call([&](auto* st) { return declared->getBuilder(st); });
    struct RelB { Firebird::IMetadataBuilder* b; ~RelB() { b->release(); } } relb{builder};
    std::vector<bool> blobs(count);
    for (unsigned i = 0; i < count; ++i) {
      const unsigned len = params[i] ? static_cast<unsigned>(params[i]->size()) : 0;
      blobs[i] = (Call([&](auto* st) { return declared->getType(st, i); }) & ~1u) == SQL_BLOB;
      if (blobs[i]) {  // a text of any length goes into a blob of the column's own kind
        const int subType = Call([&](auto* st) { return declared->getSubType(st, i); });
        Call([&](auto* st) {
          builder->setType(st, i, SQL_BLOB + 1);
          builder->setSubType(st, i, subType);
          builder->setCharSet(st, i, subType == isc_blob_text ? kUtf8 : 0);
        });
        continue;
      }
      Call([&](auto* st) {
        builder->setType(st, i, SQL_VARYING + 1);
        builder->setSubType(st, i, 0);
        builder->setScale(st, i, 0);
        builder->setCharSet(st, i, kUtf8);
        builder->setLength(st, i, len == 0 ? 1 : len);
      });
    }
    in.meta = Call([&](auto* st) { return builder->getMetadata(st); });
    in.buf.assign(Call([&](auto* st) { return in.meta->getMessageLength(st); }), 0);
    for (unsigned i = 0; i < count; ++i) {
      const unsigned off = Call([&](auto* st) { return in.meta->getOffset(st, i); });
      const unsigned nullOff = Call([&](auto* st) { return in.meta->getNullOffset(st, i); });
      auto* indicator = reinterpret_cast<short*>(&in.buf[nullOff]);
      if (!params[i]) { *indicator = -1; continue; }
      *indicator = 0;
      if (blobs[i]) {
        const ISC_QUAD id = WriteBlob(tra, *params[i]);
        std::memcpy(&in.buf[off], &id, sizeof id);
        continue;
      }
      const auto len = static_cast<std::uint16_t>(params[i]->size());
      if (params[i]->size() > 32765) throw TDbError("Parameter value too long");
      std::memcpy(&in.buf[off], &len, sizeof len);
      std::memcpy(&in.buf[off + 2], params[i]->data(), len);
    }
  }
};

TStatement::TStatement(TTransaction& transaction, const std::string& sql) : impl_(std::make_unique<Impl>(transaction)) {
  auto& im = *impl_;
  im.stmt = Call([&](auto* st) {
    return transaction.Attachment().Handle()->prepare(st, transaction.Handle(), 0, sql.c_str(), SQL_DIALECT_V6,
                                                      Firebird::IStatement::PREPARE_PREFETCH_METADATA);
  });
  im.outMeta = Call([&](auto* st) { return im.stmt->getOutputMetadata(st); });
  const unsigned count = Call([&](auto* st) { return im.outMeta->getCount(st); });
  for (unsigned i = 0; i < count; ++i) {
    TColumn col;
    Call([&](auto* st) {
      col.Name = im.outMeta->getAlias(st, i);
      const unsigned type = im.outMeta->getType(st, i);
      const int scale = im.outMeta->getScale(st, i);
      const unsigned charset = im.outMeta->getCharSet(st, i);
      const unsigned length = im.outMeta->getLength(st, i);
      col.Type = TypeOf(type, scale);
      col.Scale = scale < 0 ? -scale : 0;
      col.Precision = PrecisionOf(type);
      if (col.Type == TColumnType::Text || col.Type == TColumnType::FixedText) col.Chars = length / BytesPerChar(charset);
      im.types.push_back(type);
      im.scales.push_back(scale);
      im.lengths.push_back(length);
      im.charsets.push_back(charset);
      im.offsets.push_back(im.outMeta->getOffset(st, i));
      im.nullOffsets.push_back(im.outMeta->getNullOffset(st, i));
    });
    columns_.push_back(std::move(col));
  }
  im.outBuf.assign(Call([&](auto* st) { return im.outMeta->getMessageLength(st); }), 0);
}

TStatement::~TStatement() = default;

void TStatement::Execute(const std::vector<TParam>& params) {
  auto& im = *impl_;
  Impl::Input in;
  im.BuildInput(params, in);
  auto* tra = im.tra.Handle();
  Call([&](auto* st) {
    im.stmt->execute(st, tra, in.meta, in.buf.empty() ? nullptr : in.buf.data(),
                     columns_.empty() ? nullptr : im.outMeta, columns_.empty() ? nullptr : im.outBuf.data());
  });
}

void TStatement::Open(const std::vector<TParam>& params) {
  auto& im = *impl_;
  Close();
  Impl::Input in;
  im.BuildInput(params, in);
  auto* tra = im.tra.Handle();
  im.cursor = Call([&](auto* st) {
    return im.stmt->openCursor(st, tra, in.meta, in.buf.empty() ? nullptr : in.buf.data(), im.outMeta, 0);
  });
}

bool TStatement::Fetch() {
  auto& im = *impl_;
  if (!im.cursor) return false;
  const int r = Call([&](auto* st) { return im.cursor->fetchNext(st, im.outBuf.data()); });
  return r == Firebird::IStatus::RESULT_OK;
}

void TStatement::Close() {
  auto& im = *impl_;
  if (!im.cursor) return;
  auto* c = im.cursor;
  im.cursor = nullptr;
  Call([&](auto* st) { c->close(st); });
}

bool TStatement::IsNull(std::size_t i) const {
  const auto& im = *impl_;
  return *reinterpret_cast<const short*>(&im.outBuf.at(im.nullOffsets.at(i))) != 0;
}

std::int64_t TStatement::Integer(std::size_t i) const {
  const auto& im = *impl_;
  if (IsNull(i)) return 0;
  const unsigned char* p = &im.outBuf[im.offsets[i]];
  std::int64_t v = 0;
  switch (im.types[i] & ~1u) {
    case SQL_SHORT: { std::int16_t x; std::memcpy(&x, p, 2); v = x; break; }
    case SQL_LONG: { std::int32_t x; std::memcpy(&x, p, 4); v = x; break; }
    case SQL_INT64: { std::int64_t x; std::memcpy(&x, p, 8); v = x; break; }
    default: return std::stoll(Text(i));
  }
  for (int s = im.scales[i]; s < 0; ++s) v /= 10;
  return v;
}

TDate TStatement::Date(std::size_t i) const {
  const auto& im = *impl_;
  const unsigned char* p = &im.outBuf[im.offsets[i]];
  ISC_DATE d;
  std::memcpy(&d, p, sizeof d);
  unsigned y = 0, m = 0, day = 0;
  Util()->decodeDate(d, &y, &m, &day);
  return TDate{static_cast<int>(y), static_cast<int>(m), static_cast<int>(day)};
}

TTime TStatement::Time(std::size_t i) const {
  const auto& im = *impl_;
  const unsigned char* p = &im.outBuf[im.offsets[i]];
  ISC_TIME t;
  if ((im.types[i] & ~1u) == SQL_TIMESTAMP) {
    ISC_TIMESTAMP ts;
    std::memcpy(&ts, p, sizeof ts);
    t = ts.timestamp_time;
  } else {
    std::memcpy(&t, p, sizeof t);
  }
  unsigned h = 0, mi = 0, s = 0, frac = 0;
  Util()->decodeTime(t, &h, &mi, &s, &frac);
  return TTime{static_cast<int>(h), static_cast<int>(mi), static_cast<int>(s), static_cast<int>(frac / 10)};
}

std::string TStatement::Text(std::size_t i) const {
  const auto& im = *impl_;
  if (IsNull(i)) return {};
  const unsigned char* p = &im.outBuf[im.offsets[i]];
  char buf[64];
  switch (im.types[i] & ~1u) {
    case SQL_VARYING: {
      std::uint16_t len;
      std::memcpy(&len, p, 2);
      return std::string(reinterpret_cast<const char*>(p + 2), len);
    }
    case SQL_TEXT:
      return CutToChars(reinterpret_cast<const char*>(p), im.lengths[i], im.lengths[i] / BytesPerChar(im.charsets[i]));
    case SQL_SHORT: { std::int16_t x; std::memcpy(&x, p, 2); return ScaledText(x, im.scales[i]); }
    case SQL_LONG: { std::int32_t x; std::memcpy(&x, p, 4); return ScaledText(x, im.scales[i]); }
    case SQL_INT64: { std::int64_t x; std::memcpy(&x, p, 8); return ScaledText(x, im.scales[i]); }
    case SQL_FLOAT: { float x; std::memcpy(&x, p, 4); std::snprintf(buf, sizeof buf, "%.7g", x); return buf; }
    case SQL_DOUBLE: case SQL_D_FLOAT: { double x; std::memcpy(&x, p, 8); std::snprintf(buf, sizeof buf, "%.15g", x); return buf; }
    case SQL_BOOLEAN: return *p ? "true" : "false";
    case SQL_BLOB: {
      ISC_QUAD id;
      std::memcpy(&id, p, sizeof id);
      return ReadBlob(im.tra, id);
    }
    case SQL_TYPE_DATE: {
      const TDate d = Date(i);
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.Year, d.Month, d.Day);
      return buf;
    }
    case SQL_TYPE_TIME: {
      const TTime t = Time(i);
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.Hour, t.Minute, t.Second);
      return buf;
    }
    case SQL_TIMESTAMP: {
      ISC_TIMESTAMP ts;
      std::memcpy(&ts, p, sizeof ts);
      unsigned y = 0, m = 0, d = 0;
      Util()->decodeDate(ts.timestamp_date, &y, &m, &d);
      const TTime t = Time(i);
      std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02d:%02d:%02d", y, m, d, t.Hour, t.Minute, t.Second);
      return buf;
    }
    default:
      throw TDbError("Column " + columns_[i].Name + " has a type that cannot be read as text");
  }
}

std::optional<std::string> QueryValue(TTransaction& transaction, const std::string& sql, const std::vector<TParam>& params) {
  TStatement st(transaction, sql);
  st.Open(params);
  if (!st.Fetch()) return std::nullopt;
  return st.Text(0);
}

}  // namespace qv::db
