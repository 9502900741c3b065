/*
 * Serves a line-based command protocol. AnswerCommandLine finds a line's command with
 * MatchCommand, runs it through RunHandler and formats the result with FormatReply.
 * TManagementListener shares an Impl holding the listener core, the command table and the
 * time-out. Each accepted socket becomes a TManagementConnection that keeps Impl alive through
 * owner_ and loops greeting, read, reply until an error, a time-out or the core's close callback
 * ends it.
 */
#include "service/ManagementListener.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <stdexcept>

#include "service/ListenerCore.h"
#include "service/NetworkThreads.h"

namespace qv {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// The cap on input_: a line that reaches it without a '\n' ends the read with not_found.
constexpr std::size_t kMaxLine = 8192;

// Only ASCII letters change; every other byte passes through.
std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Whether line is word, or word followed by a space (word compared without regard to case);
// params receives the rest after that space, split at spaces.
bool MatchCommand(const std::string& line, const std::string& word, std::vector<std::string>& params) {
  if (line.size() < word.size() || Upper(line.substr(0, word.size())) != Upper(word)) return false;
  if (line.size() == word.size()) return true;
  // This rejects a longer word that only shares the prefix: the line "STATUS" does not match the
  // word "STAT".
  if (line[word.size()] != ' ') return false;
  std::string rest = line.substr(word.size() + 1);
  // A trailing space alone gives no parameters.
  if (rest.empty()) return true;
  std::size_t start = 0;
  while (true) {
    std::size_t space = rest.find(' ', start);
    // Repeated spaces give empty parameters: "x  y" splits into "x", "", "y".
    params.push_back(rest.substr(start, space == std::string::npos ? space : space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  return true;
}

TCommandReply HelpReply(const std::vector<TManagementCommand>& commands) {
  // Words follow in table order; with an empty table the reply is the single line "100 Help
  // follows".
  TCommandReply reply{100, {"Help follows"}};
  for (const auto& command : commands) reply.Lines.push_back(command.Word);
  return reply;
}

TCommandReply RunHandler(const TManagementCommand& command, const std::vector<std::string>& params) {
  try {
    return command.Handler(params);
  } catch (const std::exception& e) {
    // Exceptions of any type become a 500 reply, so none leaves the handler call.
    return {500, {e.what()}};
  } catch (...) {
    return {500, {"Unknown error"}};
  }
}

}  // namespace

std::string FormatReply(const TCommandReply& reply) {
  // An empty Lines still yields one line: {200, {}} gives "200 \r\n".
  std::vector<std::string> lines = reply.Lines.empty() ? std::vector<std::string>{""} : reply.Lines;
  std::string text;
  const std::string code = std::to_string(reply.Code);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Line ends inside a text would break the framing; keep each text on its line.
    std::string line = lines[i];
    for (char& c : line)
      if (c == '\r' || c == '\n') c = ' ';
    // For example, {200, {"a", "b"}} gives "200-a\r\n200 b\r\n".
    text += code + (i + 1 < lines.size() ? "-" : " ") + line + "\r\n";
  }
  return text;
}

std::string AnswerCommandLine(const std::vector<TManagementCommand>& commands, const std::string& line) {
  // Table order decides and the first match wins, so a table entry "HELP" is tried before the
  // built-in Help.
  for (const auto& command : commands) {
    std::vector<std::string> params;
    if (MatchCommand(line, command.Word, params)) return FormatReply(RunHandler(command, params));
  }
  std::vector<std::string> ignored;
  if (MatchCommand(line, "HELP", ignored)) return FormatReply(HelpReply(commands));
  return FormatReply({400, {"Unknown Command", line}});
}

// Shared by the listener and every connection through shared_ptr; timeoutSeconds is replaced in
// Start, before any connection is accepted.
struct TManagementListener::Impl {
  Impl(TNetworkThreads& threads, std::vector<TManagementCommand> c) : core(threads), commands(std::move(c)) {}

  TListenerCore core;
  std::vector<TManagementCommand> commands;
  int timeoutSeconds = 30;
};

namespace {

// One management connection: greeting, then command lines until the client closes or idles.
class TManagementConnection : public std::enable_shared_from_this<TManagementConnection> {
 public:
  TManagementConnection(std::shared_ptr<TManagementListener::Impl> owner, tcp::socket socket)
      : owner_(std::move(owner)), stream_(std::move(socket)) {}

  void Run() {
    std::weak_ptr<TManagementConnection> weak = weak_from_this();
    // The close callback holds only a weak pointer, so registering does not keep the connection
    // alive. It posts Close onto the stream's executor rather than running it on the caller's
    // thread.
    entry_ = owner_->core.Register([weak] {
      if (auto self = weak.lock()) asio::post(self->stream_.get_executor(), [self] { self->Close(); });
    });
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      // A connection accepted while the core is stopping is closed without a greeting.
      if (self->owner_->core.Stopping()) return self->Close();
      self->Send(FormatReply({200, {"Welcome"}}), false);
    });
  }

 private:
  // This is called before each write and each read, so the time-out bounds every single wait, not
  // the whole connection. An expired wait ends its handler with an error, and that closes the
  // connection.
  void ExpireAfterTimeout() { stream_.expires_after(std::chrono::seconds(owner_->timeoutSeconds)); }

  void Send(std::string text, bool thenClose) {
    // output_ keeps the text alive until async_write is done with it.
    output_ = std::move(text);
    ExpireAfterTimeout();
    asio::async_write(stream_, asio::buffer(output_),
                      [self = shared_from_this(), thenClose](beast::error_code ec, std::size_t) {
                        if (ec) Fail(ec, "management reply");
                        if (ec || thenClose) return self->Close();
                        self->ReadLine();
                      });
  }

  void ReadLine() {
    ExpireAfterTimeout();
    // read_until may take bytes past the '\n'; they stay in input_ and begin the next line.
    asio::async_read_until(stream_, asio::dynamic_buffer(input_, kMaxLine), '\n',
                           beast::bind_front_handler(&TManagementConnection::OnLine, shared_from_this()));
  }

  void OnLine(beast::error_code ec, std::size_t length) {
    if (ec == asio::error::not_found) return Send(FormatReply({500, {"Line too long"}}), true);
    if (ec) {
      // End of stream is the client's normal close and is not reported.
      if (ec != asio::error::eof) Fail(ec, "management command");
      return Close();
    }
    // length includes the '\n'; dropping it and then an optional '\r' accepts both CR LF and a
    // bare LF.
    std::string line = input_.substr(0, length - 1);
    input_.erase(0, length);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Send(AnswerCommandLine(owner_->commands, line), false);
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    entry_.reset();  // no longer open, even while a handler still holds the object
  }

  std::shared_ptr<TManagementListener::Impl> owner_;
  beast::tcp_stream stream_;
  std::unique_ptr<TConnectionRegistry::TEntry> entry_;
  std::string input_;
  std::string output_;
};

}  // namespace

TManagementListener::TManagementListener(TNetworkThreads& threads, std::vector<TManagementCommand> commands)
    : impl_(std::make_shared<Impl>(threads, std::move(commands))) {}

TManagementListener::~TManagementListener() { Stop(); }

void TManagementListener::Start(const std::vector<TBinding>& bindings, int timeoutSeconds) {
  // A second Start does nothing and keeps the first time-out and bindings.
  if (impl_->core.Started()) return;
  impl_->timeoutSeconds = timeoutSeconds;
  std::weak_ptr<Impl> weak = impl_;
  // The accept callback holds Impl weakly so the core's copy of it does not keep Impl alive. Each
  // connection then lives as long as its pending handlers hold it.
  impl_->core.Start(bindings, [weak](tcp::socket socket, std::string) {
    if (auto impl = weak.lock()) std::make_shared<TManagementConnection>(impl, std::move(socket))->Run();
  });
}

void TManagementListener::Stop() { impl_->core.Stop(); }

std::size_t TManagementListener::OpenConnections() const { return impl_->core.OpenConnections(); }

std::vector<int> TManagementListener::Ports() const { return impl_->core.Ports(); }

}  // namespace qv
