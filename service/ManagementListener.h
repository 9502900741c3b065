// TManagementListener: the management port, a plain-TCP line protocol. On connect the server sends
// "200 Welcome"; each command line (ending in CR LF, a bare LF accepted) is answered with reply
// lines in the numeric format of RFC 959 ("ccc text", and "ccc-text" on every line but the last of
// a multi-line reply). The connection stays open for more commands until the client closes it or
// stays silent for the time-out. The command table is given by the owner; the standard answers
// (unknown command, Help, a failing handler) are made here.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/Binding.h"

namespace qv {

class TNetworkThreads;

struct TCommandReply {
  int Code = 200;
  std::vector<std::string> Lines;  // one or more; several make a multi-line reply
};

// A handler gets the parameters of the line (the text after the command word and a space, split at
// spaces). An exception becomes the reply "500 <its text>".
using TCommandHandler = std::function<TCommandReply(const std::vector<std::string>& params)>;

struct TManagementCommand {
  std::string Word;  // matched without regard to case
  TCommandHandler Handler;
};

// The reply text (CR LF line ends) for one received line (without its line end):
// - a line equal to a command word, or beginning with it and a space: that command's handler;
// - "HELP" in any case: "100-Help follows", then one "100-<word>" line per command, the last
//   command's line with "100 " instead;
// - anything else: "400-Unknown Command" and "400 <the line>".
std::string AnswerCommandLine(const std::vector<TManagementCommand>& commands, const std::string& line);

// The RFC 959 text of a reply.
std::string FormatReply(const TCommandReply& reply);

class TManagementListener {
 public:
  TManagementListener(TNetworkThreads& threads, std::vector<TManagementCommand> commands);
  ~TManagementListener();
  TManagementListener(const TManagementListener&) = delete;
  TManagementListener& operator=(const TManagementListener&) = delete;

  // Opens every binding and starts accepting; throws std::runtime_error, leaving nothing open.
  void Start(const std::vector<TBinding>& bindings, int timeoutSeconds);
  // Closes the listening sockets and every open connection.
  void Stop();

  std::size_t OpenConnections() const;
  std::vector<int> Ports() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv
