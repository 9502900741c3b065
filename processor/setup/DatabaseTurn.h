// Turns at a job that one process at a time may do on a database, however many service instances
// share it: chaining the audit entries, folding the account totals. Each job has a row in the
// table qvturns; the job's transaction updates that row with its first statement and so holds it
// until it ends, and whoever comes next waits at that statement (a WAIT transaction).
//
// Why a lock row rather than letting the job's own writes collide: two sealers that read the same
// chain head both write seq n+1, and only the primary key stops the second, after all its work,
// with a failure that looks like any other; two folds that both create a bucket row would each
// insert one, saved only by a later conflict on the pending rows. With the turn taken first, the
// second never starts its work until the first has ended, and then sees all of it.
//
// The engine's rules this relies on (Firebird 3): an update of a row that another, still active
// transaction has changed waits for that transaction. If it rolls back, the update goes ahead; if
// it commits, the waiting update fails with an update conflict — in a snapshot transaction because
// the snapshot cannot see the newer version, and in a read-committed one too, because this engine
// does not restart a statement whose row changed under it. A conflict also comes at once when the
// other committed between this transaction's start and its update. So a lost race is always an
// update conflict (or a duplicate key when two processes create a job's missing row at once), and
// RunInTurn answers it by starting over in a new transaction: its snapshot begins after the
// winner's commit. A transaction that takes the turn without a conflict replaced a row version
// committed before its snapshot began, so it sees every earlier holder's work, and no later
// holder gets past the update until it has ended: the job's rounds follow one another.
//
// A lost race is part of the design, never an error; the bound on attempts only keeps a round
// from chasing a busy turn for ever, each lost attempt being a round another process completed.
#pragma once
#include <functional>
#include <string>

namespace qv::db { class TAttachment; class TTransaction; }

namespace qv::setup {

// Schema upgrade: the table qvturns (job, takenat); a job's row is made by its first turn.
void DefineTurns(db::TTransaction& tr);

// How many times RunInTurn starts a turn before it leaves the job to the processes that won.
inline constexpr int kTurnAttempts = 5;

// Runs work in a transaction of its own, a snapshot that first takes the turn at job, and commits
// it when work returns. An exception of work (or of the commit) rolls everything back and passes
// on, and so does a lock wait longer than half a minute. A race lost to another process's turn is
// started again, up to kTurnAttempts in all; returns false, with nothing done, when every attempt lost.
bool RunInTurn(db::TAttachment& attachment, const std::string& job,
               const std::function<void(db::TTransaction&)>& work);

}  // namespace qv::setup
