#include "processor/audit/AuditSchema.h"

#include <string>

#include "processor/db/Statement.h"
#include "processor/setup/SchemaCatalog.h"

namespace qv::audit {
namespace {

// "AT" is a reserved word of the engine: every statement names that column in quotes.
// Hashes are lowercase hexadecimal digits, so they are stored as ASCII.
constexpr const char* kCreateAuditLog =
    "CREATE TABLE auditlog ("
    " seq       BIGINT NOT NULL,"
    " \"AT\"      TIMESTAMP NOT NULL,"
    " userid    INTEGER,"
    " username  VARCHAR(255),"
    " address   VARCHAR(64),"
    " operation VARCHAR(64),"
    " entity    VARCHAR(32),"
    " entitykey VARCHAR(255),"
    " changes   BLOB SUB_TYPE TEXT,"
    " prevhash  CHAR(64) CHARACTER SET ASCII NOT NULL,"
    " hash      CHAR(64) CHARACTER SET ASCII NOT NULL,"
    " CONSTRAINT auditlog_seq PRIMARY KEY (seq))";

// Entries of committed requests not yet chained: the columns of auditlog before the chain's own,
// under a ticket that orders them. Without an index, so a request's commit writes no page more
// than the row itself needs; the table holds only the few entries of the moment.
constexpr const char* kCreateAuditPending =
    "CREATE TABLE auditpending ("
    " ticket    BIGINT NOT NULL,"
    " \"AT\"      TIMESTAMP NOT NULL,"
    " userid    INTEGER,"
    " username  VARCHAR(255),"
    " address   VARCHAR(64),"
    " operation VARCHAR(64),"
    " entity    VARCHAR(32),"
    " entitykey VARCHAR(255),"
    " changes   BLOB SUB_TYPE TEXT)";

// Where the chain's keyed part begins and the id of its key (AuditChain.h); one row once it has.
constexpr const char* kCreateAuditKeyed =
    "CREATE TABLE auditkeyed ("
    " markerseq BIGINT NOT NULL,"
    " keyid     CHAR(16) CHARACTER SET ASCII NOT NULL)";

struct TIndex {
  const char* Name;
  const char* Sql;
  bool NeedsLargePages;  // a key of 255 characters of up to four bytes each: too long for 4 KiB pages
};

constexpr TIndex kIndexes[] = {
    // The chain's head is the highest seq; the engine reads a maximum from a descending index.
    {"auditlog_seq_desc", "CREATE DESCENDING INDEX auditlog_seq_desc ON auditlog (seq)", false},
    {"auditlog_at", "CREATE INDEX auditlog_at ON auditlog (\"AT\")", false},
    {"auditlog_entitykey", "CREATE INDEX auditlog_entitykey ON auditlog (entitykey)", true},
    {"auditlog_username", "CREATE INDEX auditlog_username ON auditlog (username)", true},
};

bool LargePages(db::TTransaction& tr) {
  return std::stoi(db::QueryValue(tr, "select mon$page_size from mon$database").value_or("0")) >= 8192;
}

}  // namespace

void DefineAuditLog(db::TTransaction& tr) {
  setup::EnsureTable(tr, "auditlog", kCreateAuditLog);
  setup::EnsureTable(tr, "auditpending", kCreateAuditPending);
  setup::EnsureSequence(tr, "auditpending_ticket", "CREATE SEQUENCE auditpending_ticket");
  setup::EnsureTable(tr, "auditkeyed", kCreateAuditKeyed);
  const bool largePages = LargePages(tr);
  for (const TIndex& index : kIndexes) {
    if (!index.NeedsLargePages || largePages) setup::EnsureIndex(tr, index.Name, index.Sql);
  }
}

}  // namespace qv::audit
