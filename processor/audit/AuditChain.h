// The audit trail's hash chain. Every entry of the table auditlog carries the hash of the entry
// before it (prevhash; 64 zeros for the first) and its own hash: SHA-256 over prevhash followed by
// the canonical text of the entry's other columns, in lowercase hexadecimal. Changing, removing
// or inserting an entry anywhere breaks the chain from there on; cutting entries off the end is
// caught by comparing the chain's head with the heads the service writes to main.log.
// The canonical text is, for seq, at (YYYY-MM-DDTHH:MM:SS.mmmZ), userid, username, address,
// operation, entity, entitykey and changes in this order: the value's length in bytes, ':', the
// value (UTF-8) and a line feed, or '~' and a line feed for NULL. So anyone can check the chain:
//   hash = hex(SHA-256(prevhash || "1:1\n24:2026-01-05T10:11:12.345Z\n1:1\n5:admin\n…"))
//
// A request writes its entries into the table auditpending, in its own transaction, so they
// commit together with the change or not at all; requests never wait for one another there.
// Chaining them is the one serialised step (SealPending): one sealer at a time, across every
// process on the database (a turn, DatabaseTurn.h), takes every committed pending entry in ticket
// order, gives it the next seq, prevhash and hash, moves it to auditlog and commits, whole
// batches at once. So the chain never forks or skips a number, an
// entry whose request did not commit never reaches it, and the rest of every request runs
// beside the others. Whatever reads the chain seals first, so it sees every committed entry.
//
// The keyed part. A service that holds the audit key (ChainKey.h) seals with it: the first round
// that has the key and finds a chain of unkeyed entries without a keyed part appends the entry
// that begins it (entity "audittrail", key "keyed", changes naming HMAC-SHA-256 and the key's id)
// and records that seq with the key's id in the table auditkeyed (an empty chain is keyed from
// seq 1 on, without such an entry); that entry and every later one carry the
// HMAC-SHA-256 under the key of the same text instead of its SHA-256. Entries before it keep the
// plain hash and are checked as they are. A round on a keyed chain without the key, or with a
// key of another id, fails and leaves the entries pending.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qv::db { class TAttachment; class TTransaction; class TStatement; }

namespace qv::audit {

class TChainKey;

inline constexpr const char* kMarkerEntity = "audittrail";
inline constexpr const char* kMarkerKey = "keyed";

inline constexpr const char* kNoHash = "0000000000000000000000000000000000000000000000000000000000000000";

// Who made a change: the session's user and the client's address, and the request path.
struct TActor {
  std::string UserId;  // decimal; empty when no user is known
  std::optional<std::string> UserName;  // nullopt: the name users holds for UserId as the entry is written
  std::string Address;
  std::string Operation;
};

// One thing changed: the entity kind, its key and the <change> elements (Changes.h).
struct TEntryText {
  std::string Entity;
  std::string EntityKey;
  std::string Changes;
};

// One row of auditlog as stored; nullopt where the column is NULL.
struct TStoredEntry {
  std::int64_t Seq = 0;
  std::string At;  // YYYY-MM-DDTHH:MM:SS.mmmZ
  std::optional<std::string> UserId, UserName, Address, Operation, Entity, EntityKey, Changes;
  std::string PrevHash;
  std::string Hash;
};

// The last entry of the chain; Seq 0 and 64 zeros when it is empty.
struct TChainHead {
  std::int64_t Seq = 0;
  std::string Hash = kNoHash;
  bool operator==(const TChainHead&) const = default;
};

// The hash an entry of the unkeyed part must carry, from its prevhash and its other columns.
std::string EntryHash(const TStoredEntry& entry);
// The same under the key (the keyed part); the plain hash when key is nullptr.
std::string EntryHash(const TStoredEntry& entry, const TChainKey* key);
// Whether the entry is the one that begins the keyed part.
bool IsMarker(const TStoredEntry& entry);
// The seq of that entry as auditkeyed records it; nullopt while the chain has no keyed part.
std::optional<std::int64_t> KeyedFrom(db::TTransaction& tr);

// The columns of auditlog in the order ReadEntry expects them, for a select list.
extern const char* const kEntryColumns;
TStoredEntry ReadEntry(const db::TStatement& row);

// The head as tr sees it.
TChainHead ReadHead(db::TTransaction& tr);

// Whether the chain in tr still holds the head that was written down earlier: the entry of that
// seq with that hash. Returns what is wrong ("shorter" or "differs" with the figures), or nullopt.
std::optional<std::string> CompareHead(db::TTransaction& tr, const TChainHead& written);

// Writes entries into auditpending inside tr, stamped with the current time (UTC, milliseconds)
// and actor. They reach the chain once tr has committed and SealPending has run.
void AppendEntries(db::TTransaction& tr, const TActor& actor, std::span<const TEntryText> entries);

// Chains every committed pending entry of the attachment's database, in ticket order, in a
// transaction of its own; returns how many. One sealer at a time on the database: a sealer of
// another process that holds the turn is waited for, and its work is not done again. Returns 0
// quietly when other processes kept the turn for kTurnAttempts rounds (they chained meanwhile;
// what is left waits for the next round). Throws db::TDbError when the round failed, and
// std::runtime_error when the chain is keyed and key is not its key. key: the service's audit
// key, nullptr (or not held) where there is none.
std::size_t SealPending(db::TAttachment& attachment, const TChainKey* key = nullptr);

// The current time in the trail's text form, YYYY-MM-DDTHH:MM:SS.mmmZ.
std::string UtcNowText();

}  // namespace qv::audit
