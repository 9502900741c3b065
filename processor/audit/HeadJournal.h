// IHeadJournal: where the chain's head is written down outside the database — the service's
// main.log, the system's event log and a state file beside the audit key — so that entries cut
// off the end of the chain (which leaves a valid, shorter chain) are noticed. It also remembers
// the trail's findings once seen (a chain that does not hold, a head it no longer holds), outside
// the database, until an administrator acknowledges them: meanwhile "/CheckBooks" lists them and
// no head is written from the doubtful chain. The service implements it; the processor uses it
// after a restore (which puts another chain in place), in "/CheckBooks" and in the
// acknowledgement.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "processor/audit/AuditChain.h"
#include "processor/audit/BooksCheck.h"

namespace qv::audit {

class IHeadJournal {
 public:
  virtual ~IHeadJournal() = default;
  // The head the chain must still hold: the last one written down while the chain was found
  // intact; nullopt when none is known.
  virtual std::optional<TChainHead> TrustedHead() const = 0;
  // Writes the head down. newChain: a restore has put another chain in place, whose head this is;
  // it becomes the trusted head whatever was trusted before.
  virtual void WriteHead(const TChainHead& head, bool newChain) = 0;
  // Writes one line of the service's log.
  virtual void Note(const std::string& line) = 0;
  // The trail's findings seen by a check (audit-chain and audit-head; others are left alone):
  // kept from now on until Acknowledge.
  virtual void Remember(const std::vector<TFinding>& findings) { (void)findings; }
  virtual std::vector<TFinding> Remembered() const { return {}; }
  // An administrator acknowledged the findings; head, the chain's head after the acknowledgement's
  // entry, is trusted from here on.
  virtual void Acknowledge(const TChainHead& head) { (void)head; }
};

}  // namespace qv::audit
