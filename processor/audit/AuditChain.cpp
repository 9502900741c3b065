#include "processor/audit/AuditChain.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "processor/Digest.h"
#include "processor/audit/ChainKey.h"
#include "processor/audit/Changes.h"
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
// Whether anything waits, and whether the chain's keyed part has begun, in one look.
constexpr const char* kAnyPending =
    "select (select first 1 ticket from auditpending), (select first 1 markerseq from auditkeyed), "
    "(select first 1 seq from auditlog order by seq desc) from rdb$database";
constexpr const char* kKeyed = "select first 1 markerseq, keyid from auditkeyed";
constexpr const char* kRecordKeyed = "insert into auditkeyed (markerseq, keyid) values (?, ?)";
constexpr const char* kEarliestPending = "select min(\"AT\") from auditpending";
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

// Whether a round has work, as committed so far: entries wait to be chained, or the key is held
// and the chain's keyed part has not begun. A quick look that writes nothing.
bool RoundHasWork(db::TAttachment& attachment, const TChainKey* key) {
  db::TTransaction look(attachment, db::TReadCommitted{});
  db::TStatement row(look, kAnyPending);
  row.Open();
  bool work = false;
  if (row.Fetch()) work = !row.IsNull(0) || (key && key->Held() && row.IsNull(1) && !row.IsNull(2));
  row.Close();
  look.Commit();
  return work;
}

// The key entries are sealed with in this round: none while the chain is unkeyed and no key is
// held; the held key once the keyed part has begun, which must be the key it began with.
const TChainKey* SealingKey(db::TTransaction& tr, const TChainKey* key) {
  db::TStatement keyed(tr, kKeyed);
  keyed.Open();
  if (!keyed.Fetch()) return nullptr;
  const std::string markerSeq = keyed.Text(0);
  const std::string keyId = keyed.Text(1);
  if (!key || !key->Held()) {
    throw std::runtime_error("The audit chain is keyed from seq " + markerSeq + " and this service holds no audit key");
  }
  if (key->Id() != keyId) {
    throw std::runtime_error("The audit chain is keyed from seq " + markerSeq + " with the key " + keyId +
                             ", not with this service's key " + key->Id() + " (audit_key)");
  }
  return key;
}

// The entry that begins the keyed part, after head; its time is that of the oldest entry waiting
// (or now), never before the head's, so the times of the chain do not go backwards at it.
TStoredEntry MarkerEntry(db::TTransaction& tr, const TChainHead& head, const TChainKey& key) {
  TStoredEntry marker;
  marker.Seq = head.Seq + 1;
  marker.At = UtcNowText();
  db::TStatement earliest(tr, kEarliestPending);
  earliest.Open();
  if (earliest.Fetch() && !earliest.IsNull(0)) marker.At = std::min(marker.At, TimestampText(earliest, 0));
  earliest.Close();
  if (head.Seq > 0) {
    db::TStatement last(tr, "select \"AT\" from auditlog where seq = ?");
    last.Open({std::to_string(head.Seq)});
    if (last.Fetch()) marker.At = std::max(marker.At, TimestampText(last, 0));
  }
  marker.UserName = "";
  marker.Address = "";
  marker.Operation = "";
  marker.Entity = kMarkerEntity;
  marker.EntityKey = kMarkerKey;
  marker.Changes = TChanges().Added("hash", "HMAC-SHA-256").Added("keyid", key.Id()).Xml();
  marker.PrevHash = head.Hash;
  marker.Hash = EntryHash(marker, &key);
  return marker;
}

void InsertEntry(db::TStatement& insert, const TStoredEntry& e) {
  insert.Execute({std::to_string(e.Seq), EngineTimestamp(e.At), e.UserId, e.UserName, e.Address, e.Operation, e.Entity,
                  e.EntityKey, e.Changes, e.PrevHash, e.Hash});
}

// One round inside tr, which holds the turn: every pending entry tr sees, chained after the head;
// first the entry that begins the keyed part, when the key is held and that part has not begun.
std::size_t SealRound(db::TTransaction& tr, const TChainKey* key) {
  TChainHead head = ReadHead(tr);
  db::TStatement insert(tr, kInsertEntry);
  const TChainKey* sealWith = SealingKey(tr, key);
  if (!sealWith && key && key->Held()) {
    // An empty chain is keyed from its first entry on; an existing one gets the entry that says so.
    std::int64_t keyedFrom = head.Seq + 1;
    if (head.Seq > 0) {
      const TStoredEntry marker = MarkerEntry(tr, head, *key);
      InsertEntry(insert, marker);
      head = TChainHead{marker.Seq, marker.Hash};
      keyedFrom = marker.Seq;
    }
    db::TStatement(tr, kRecordKeyed).Execute({std::to_string(keyedFrom), key->Id()});
    sealWith = key;
  }
  db::TStatement pending(tr, kPending);
  std::size_t sealed = 0;
  std::string lastTicket;
  pending.Open();
  while (pending.Fetch()) {
    TStoredEntry row;
    ReadContent(pending, 1, row);
    row.Seq = head.Seq + 1;
    row.PrevHash = head.Hash;
    row.Hash = EntryHash(row, sealWith);
    InsertEntry(insert, row);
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

std::string EntryHash(const TStoredEntry& entry, const TChainKey* key) {
  if (!key) return EntryHash(entry);
  return key->Seal(entry.PrevHash + CanonicalText(entry));
}

bool IsMarker(const TStoredEntry& entry) { return entry.Entity == kMarkerEntity && entry.EntityKey == kMarkerKey; }

std::optional<std::int64_t> KeyedFrom(db::TTransaction& tr) {
  const auto seq = db::QueryValue(tr, kKeyed);
  if (!seq) return std::nullopt;
  return std::stoll(*seq);
}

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

std::size_t SealPending(db::TAttachment& attachment, const TChainKey* key) {
  std::lock_guard<std::mutex> hold(SealMutex());
  if (!RoundHasWork(attachment, key)) return 0;
  std::size_t sealed = 0;
  setup::RunInTurn(attachment, kSealTurn, [&](db::TTransaction& tr) { sealed = SealRound(tr, key); });
  return sealed;
}

}  // namespace qv::audit
