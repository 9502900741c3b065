// IHeadJournal: where the chain's head is written down outside the database — the service's
// main.log — so that entries cut off the end of the chain (which leaves a valid, shorter chain)
// are noticed. The service implements it; the processor uses it after a restore (which puts
// another chain in place) and in "/CheckBooks".
#pragma once
#include <optional>
#include <string>

#include "processor/audit/AuditChain.h"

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
};

}  // namespace qv::audit
