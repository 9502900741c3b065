// TAuditHeadLog: the audit chain's heads in main.log. Each head is one log line,
// "Audit chain head: seq <n> hash <64 hex digits>"; at activation the last such line of main.log
// is read back as the head the chain must still hold. Once the chain is found not to hold it
// (Distrust), that head stays the one to compare against for the rest of the run, while the heads
// written meanwhile show what the chain has become; only a restore, which puts another chain in
// place, sets a new trusted head.
#pragma once
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

  // Reads the last head written to logFile; it becomes the trusted head.
  void Load(const std::filesystem::path& logFile);
  // The chain no longer holds the trusted head: keep comparing against it.
  void Distrust();

  std::optional<audit::TChainHead> TrustedHead() const override;
  void WriteHead(const audit::TChainHead& head, bool newChain) override;
  void Note(const std::string& line) override;

 private:
  std::function<void(const std::string&)> writeLog_;
  mutable std::mutex lock_;  // guards the two below; taken before LogLock
  std::optional<audit::TChainHead> trusted_;
  bool distrusted_ = false;
};

}  // namespace qv
