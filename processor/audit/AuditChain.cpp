#include "processor/audit/AuditChain.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "processor/Digest.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/setup/DatabaseTurn.h"

namespace qv::audit {
namespace {

constexpr const char* kHead = "select first 1 seq, hash from auditlog order by seq desc";
constexpr const char* kHashOf = "select hash from auditlog where seq = ?";
constexpr const char* kInsertEntry =
    "insert into auditlog (seq, \"AT\", userid, username, address, operation, entity, entitykey, changes, "
    "prevhash, hash) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The user's name, when the actor does not bring it, is read by the same statement.
constexpr const char* kStageEntry =
    "insert into auditpending (ticket, \"AT\", userid, username, address, operation, entity, entitykey, changes) "
    "values (gen_id(auditpending_ticket, 1), ?, ?, coalesce(?, (select username from users where userid = ?), ''), "
    "?, ?, ?, ?, ?)";
constexpr const char* kAnyPending = "select first 1 ticket from auditpending";
constexpr const char* kPending =
    "select ticket, \"AT\", userid, username, address, operation, entity, entitykey, changes from auditpending "
    "order by ticket";
// Run in the sealing transaction's snapshot, it leaves alone what was committed after the snapshot
// began, or is not committed yet: exactly the entries the round has not seen.
constexpr const char* kDropSealed = "delete from auditpending where ticket <= ?";

// Sealers of every process on the database take turns at this job (DatabaseTurn.h); those of this
// process wait for one another here first, without a round trip.
constexpr const char* kSealTurn = "auditseal";

std::mutex& SealMutex() {
  static std::mutex lock;
  return lock;
}

// Each column as its length in bytes, ':', its bytes and a line end; NULL as '~' and a line end.
// Lengths make the text unambiguous whatever the values hold.
void AppendColumn(std::string& out, const std::optional<std::string>& value) {
  if (!value) {
    out += "~\n";
    return;
  }
  out += std::to_string(value->size());
  out += ':';
  out += *value;
  out += '\n';
}

std::string CanonicalText(const TStoredEntry& e) {
  std::string text;
  AppendColumn(text, std::to_string(e.Seq));
  AppendColumn(text, e.At);
  for (const auto* column : {&e.UserId, &e.UserName, &e.Address, &e.Operation, &e.Entity, &e.EntityKey, &e.Changes}) {
    AppendColumn(text, *column);
  }
  return text;
}

std::optional<std::string> Column(const db::TStatement& row, std::size_t i) {
  if (row.IsNull(i)) return std::nullopt;
  return row.Text(i);
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of a timestamp column (stored in UTC).
std::string TimestampText(const db::TStatement& row, std::size_t i) {
  const db::TDate d = row.Date(i);
  const db::TTime t = row.Time(i);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", d.Year, d.Month, d.Day, t.Hour, t.Minute,
                t.Second, t.Millisecond);
  return buf;
}

// The trail's time text turned into the engine's timestamp literal.
std::string EngineTimestamp(std::string at) {
  at[10] = ' ';
  at.pop_back();  // the Z
  return at;
}

std::optional<std::string> NullWhenEmpty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The columns from "AT" to changes, which auditlog and auditpending share, starting at column first.
void ReadContent(const db::TStatement& row, std::size_t first, TStoredEntry& e) {
  e.At = TimestampText(row, first);
  e.UserId = Column(row, first + 1);
  e.UserName = Column(row, first + 2);
  e.Address = Column(row, first + 3);
  e.Operation = Column(row, first + 4);
  e.Entity = Column(row, first + 5);
  e.EntityKey = Column(row, first + 6);
  e.Changes = Column(row, first + 7);
}

// Whether anything waits to be chained, as committed so far; a quick look that writes nothing.
bool AnyPending(db::TAttachment& attachment) {
  db::TTransaction look(attachment, db::TReadCommitted{});
  const bool any = db::QueryValue(look, kAnyPending).has_value();
  look.Commit();
  return any;
}

// One round inside tr, which holds the turn: every pending entry tr sees, chained after the head.
std::size_t SealRound(db::TTransaction& tr) {
  TChainHead head = ReadHead(tr);
  db::TStatement pending(tr, kPending);
  db::TStatement insert(tr, kInsertEntry);
  std::size_t sealed = 0;
  std::string lastTicket;
  pending.Open();
  while (pending.Fetch()) {
    TStoredEntry row;
    ReadContent(pending, 1, row);
    row.Seq = head.Seq + 1;
    row.PrevHash = head.Hash;
    row.Hash = EntryHash(row);
    insert.Execute({std::to_string(row.Seq), EngineTimestamp(row.At), row.UserId, row.UserName, row.Address,
                    row.Operation, row.Entity, row.EntityKey, row.Changes, row.PrevHash, row.Hash});
    lastTicket = pending.Text(0);
    head = TChainHead{row.Seq, row.Hash};
    ++sealed;
  }
  pending.Close();
  if (sealed > 0) db::TStatement(tr, kDropSealed).Execute({lastTicket});
  return sealed;
}

}  // namespace

const char* const kEntryColumns =
    "seq, \"AT\", userid, username, address, operation, entity, entitykey, changes, prevhash, hash";

TStoredEntry ReadEntry(const db::TStatement& row) {
  TStoredEntry e;
  e.Seq = row.Integer(0);
  ReadContent(row, 1, e);
  e.PrevHash = row.Text(9);
  e.Hash = row.Text(10);
  return e;
}

std::string EntryHash(const TStoredEntry& entry) { return Sha256Hex(entry.PrevHash + CanonicalText(entry)); }

TChainHead ReadHead(db::TTransaction& tr) {
  db::TStatement head(tr, kHead);
  head.Open();
  if (!head.Fetch()) return {};
  return TChainHead{head.Integer(0), head.Text(1)};
}

std::optional<std::string> CompareHead(db::TTransaction& tr, const TChainHead& written) {
  if (written.Seq <= 0) return std::nullopt;
  const std::optional<std::string> hash = db::QueryValue(tr, kHashOf, {std::to_string(written.Seq)});
  if (!hash) {
    return "the chain ends at seq " + std::to_string(ReadHead(tr).Seq) + ", main.log names seq " +
           std::to_string(written.Seq);
  }
  if (*hash != written.Hash) {
    return "the entry seq " + std::to_string(written.Seq) + " has the hash " + *hash + ", main.log names " +
           written.Hash;
  }
  return std::nullopt;
}

std::string UtcNowText() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

void AppendEntries(db::TTransaction& tr, const TActor& actor, std::span<const TEntryText> entries) {
  if (entries.empty()) return;
  const std::string at = EngineTimestamp(UtcNowText());
  const db::TParam userId = NullWhenEmpty(actor.UserId);
  db::TStatement stage(tr, kStageEntry);
  for (const TEntryText& entry : entries) {
    stage.Execute({at, userId, actor.UserName, userId, actor.Address, actor.Operation, entry.Entity, entry.EntityKey,
                   entry.Changes});
  }
}

std::size_t SealPending(db::TAttachment& attachment) {
  std::lock_guard<std::mutex> hold(SealMutex());
  if (!AnyPending(attachment)) return 0;
  std::size_t sealed = 0;
  setup::RunInTurn(attachment, kSealTurn, [&](db::TTransaction& tr) { sealed = SealRound(tr); });
  return sealed;
}

}  // namespace qv::audit
