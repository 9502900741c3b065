// The audit trail's hash chain. Every entry of the table auditlog carries the hash of the entry
// before it (prevhash; 64 zeros for the first) and its own hash: SHA-256 over prevhash followed by
// the canonical text of the entry's other columns, in lowercase hexadecimal. Changing, removing
// or inserting an entry anywhere breaks the chain from there on; cutting entries off the end is
// caught by comparing the chain's head with the heads the service writes to main.log.
//
// Appends are serialised in this process by one lock, held from reading the head to the end of
// the appending transaction, so two writers never chain onto the same entry and a transaction
// that does not commit leaves no gap. The rest of a request runs outside the lock. The primary
// key on seq refuses a second entry of the same number should another program append meanwhile.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace qv::db { class TTransaction; class TStatement; }

namespace qv::audit {

inline constexpr const char* kNoHash = "0000000000000000000000000000000000000000000000000000000000000000";

// Who made a change: the session's user and the client's address, and the request path.
struct TActor {
  std::string UserId;  // decimal; empty when no user is known
  std::string UserName;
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

// The hash an entry must carry, from its prevhash and its other columns.
std::string EntryHash(const TStoredEntry& entry);

// The columns of auditlog in the order ReadEntry expects them, for a select list.
extern const char* const kEntryColumns;
TStoredEntry ReadEntry(const db::TStatement& row);

// The head as tr sees it.
TChainHead ReadHead(db::TTransaction& tr);

// Whether the chain in tr still holds the head that was written down earlier: the entry of that
// seq with that hash. Returns what is wrong ("shorter" or "differs" with the figures), or nullopt.
std::optional<std::string> CompareHead(db::TTransaction& tr, const TChainHead& written);

// Held by an appending request until its transaction has committed or rolled back.
class TAppendLock {
 public:
  TAppendLock() = default;
  explicit TAppendLock(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}

 private:
  std::unique_lock<std::mutex> lock_;
};

// Appends entries to the chain inside tr, stamped with the current time (UTC, milliseconds) and
// actor. Reads the head committed so far (not tr's snapshot of it) under the append lock and
// returns that lock: keep it until tr has ended.
TAppendLock AppendEntries(db::TTransaction& tr, const TActor& actor, std::span<const TEntryText> entries);

// The current time in the trail's text form, YYYY-MM-DDTHH:MM:SS.mmmZ.
std::string UtcNowText();

}  // namespace qv::audit
