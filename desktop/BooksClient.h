// BooksClient: the Books tab's connection to the running service over its own HTTPS protocol.
// The service's certificate is checked against the certificate file the configuration names (a
// self-signed one is trusted because it is that file, never because errors are ignored). An
// administrator logs in with a name and a password that are sent once and kept nowhere; the
// session id of the reply goes with every later request. Requests are small XML documents posted
// as form text; replies come back asynchronously, as trees, on the GUI thread.
#pragma once
#include <QObject>
#include <QString>
#include <QXmlStreamWriter>
#include <functional>

#include "desktop/ReplyTree.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace qv::desktop {

// Where the service's application listener is and which certificates it may show.
struct TBooksServer {
  QString Host;
  quint16 Port = 0;
  QString CertFile;
  QString EcCertFile;  // the ECDSA certificate it shows to clients that accept one (empty: none)
  QString Address() const { return QStringLiteral("%1:%2").arg(Host).arg(Port); }
};

// The outcome of one request: Ok when the reply arrived, was read and says "isSuccess" = "1";
// otherwise Error says why (the service's own error text where it gave one).
struct TBooksReply {
  bool Ok = false;
  QString Error;
  TReplyNode Root;
};

class TBooksClient : public QObject {
  Q_OBJECT
 public:
  using TBody = std::function<void(QXmlStreamWriter&)>;  // writes the children of the request root
  using TDone = std::function<void(const TBooksReply&)>;

  static constexpr int kTimeoutMs = 60000;
  static constexpr qint64 kMaxReplyBytes = 256LL * 1024 * 1024;

  explicit TBooksClient(QObject* parent = nullptr);

  void SetServer(const TBooksServer& server) { server_ = server; }
  const TBooksServer& Server() const { return server_; }

  // Logs in; on success the session is kept (and LoggedIn is emitted) before done runs.
  void Login(const QString& user, const QString& password, TDone done);
  // Forgets the session (the service keeps no state that a client could end).
  void Logout();
  bool IsLoggedIn() const { return !sessionId_.isEmpty(); }
  const QString& UserName() const { return userName_; }
  const QString& UserId() const { return userId_; }
  const TBooksServer& SessionServer() const { return sessionServer_; }

  // A request in the session. done runs on the GUI thread once the reply is in (also on failure).
  // A reply "Not Authorized" ends the session (SessionEnded is emitted).
  void Call(const QString& path, const TBody& body, TDone done);
  int Pending() const { return pending_; }  // requests sent and not answered yet

 signals:
  void LoggedIn();
  void SessionEnded(const QString& why);

 private:
  void Post(const TBooksServer& server, const QString& path, const QByteArray& body, TDone done);
  void Finish(QNetworkReply* reply, const QString& certFile, const TDone& done);
  QByteArray Document(const QString& root, const TBody& body, bool withSession) const;

  QNetworkAccessManager* network_;
  TBooksServer server_;         // where a new login goes
  TBooksServer sessionServer_;  // where the session lives
  QString sessionId_;
  QString userName_;
  QString userId_;
  int pending_ = 0;
};

}  // namespace qv::desktop
