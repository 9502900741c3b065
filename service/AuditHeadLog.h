// TAuditHeadLog: the audit chain's heads outside the database. Each head is one main.log line,
// "Audit chain head: seq <n> hash <64 hex digits>", the same line in the system's event log
// (which the service account cannot rewrite), and the trusted head of the state file audit.state
// in the program folder (0600, beside the audit key). At activation the state file's head is
// read back as the head the chain must still hold (for an installation without a state file, the
// last head line of main.log).
//
// The state file also keeps the trail's findings once seen (Remember: a chain that does not hold,
// a head it no longer holds): from then on the trusted head stays the one to compare against, no
// head is written from the doubtful chain, "/CheckBooks" lists the findings and every start says
// so in main.log and the event log, until an administrator acknowledges them (Acknowledge, which
// trusts the chain's head from there). A restore, which puts another chain in place, sets a new
// trusted head; the findings stay until acknowledged.
//
//   Audit chain state file:   trusted <seq> <hash>
//                             finding <kind> TAB <key> TAB <detail>   (one line each)
#pragma once
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "processor/audit/HeadJournal.h"

namespace qv {

// The message of a head line, and the head of a whole main.log line (time, " - ", message, " ").
std::string HeadMessage(const audit::TChainHead& head);
std::optional<audit::TChainHead> ParseHeadLine(std::string_view line);
// The last head line of the file, read from its end; nullopt when there is none or no file.
std::optional<audit::TChainHead> LastHeadInLog(const std::filesystem::path& logFile);

class TAuditHeadLog : public audit::IHeadJournal {
 public:
  explicit TAuditHeadLog(std::function<void(const std::string&)> writeLog) : writeLog_(std::move(writeLog)) {}

  // Reads the trusted head and the remembered findings from stateFile; where there is no state
  // file (or stateFile is empty), the last head written to logFile becomes the trusted head.
  // Says in main.log and the event log when findings await acknowledgement.
  void Load(const std::filesystem::path& logFile, const std::filesystem::path& stateFile = {});
  // The chain no longer holds the trusted head (problem: how): remembered as an audit-head finding.
  void Distrust(const std::string& problem);
  bool Distrusted() const;

  std::optional<audit::TChainHead> TrustedHead() const override;
  void WriteHead(const audit::TChainHead& head, bool newChain) override;
  void Note(const std::string& line) override;
  void Remember(const std::vector<audit::TFinding>& findings) override;
  std::vector<audit::TFinding> Remembered() const override;
  void Acknowledge(const audit::TChainHead& head) override;

 private:
  void Save();  // lock_ held
  void Trust(const audit::TChainHead& head);  // lock_ held: the head to main.log, the event log, the state

  std::function<void(const std::string&)> writeLog_;
  mutable std::mutex lock_;  // guards the members below; taken before LogLock
  std::filesystem::path stateFile_;
  std::optional<audit::TChainHead> trusted_;
  std::vector<audit::TFinding> remembered_;
};

// The state file's text and back (unreadable lines are skipped).
struct TAuditState {
  std::optional<audit::TChainHead> Trusted;
  std::vector<audit::TFinding> Findings;
};
std::string AuditStateText(const TAuditState& state);
TAuditState ParseAuditState(std::string_view text);

}  // namespace qv
