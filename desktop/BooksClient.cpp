/*
 * Sends XML requests to the service over HTTPS and turns the answers into TBooksReply values.
 * Login posts the credentials and on success keeps the session id, user id, name and the server it
 * went to; Call wraps a body in a Request element with that session and posts it to the same
 * server. Post trusts only the configured certificate files and caps reply size and transfer time,
 * then Finish maps network errors to texts before Interpret reads the document. Each path ends in
 * one call of done, some of them before Post or Call returns.
 */
#include "desktop/BooksClient.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QUrl>

namespace qv::desktop {
namespace {

const char* const kContentType = "application/x-www-form-urlencoded; charset=utf-8";
const char* const kNotAuthorized = "Not Authorized";

TBooksReply Failed(const QString& error) { return {false, error, {}}; }

// The certificates of the file, or an error text.
QList<QSslCertificate> TrustedCertificates(const QString& file, QString& error) {
  QFile in(file);
  if (!in.open(QIODevice::ReadOnly)) {
    error = QStringLiteral("Cannot read the certificate file %1: %2").arg(file, in.errorString());
    return {};
  }
  // At most 1 MiB is read; PEM is tried first and, when it yields nothing, the same bytes are
  // tried as DER.
  const QByteArray pem = in.read(1024 * 1024);
  QList<QSslCertificate> certificates = QSslCertificate::fromData(pem, QSsl::Pem);
  if (certificates.isEmpty()) certificates = QSslCertificate::fromData(pem, QSsl::Der);
  if (certificates.isEmpty()) error = QStringLiteral("The file %1 holds no certificate").arg(file);
  return certificates;
}

// Reads the reply document; a refusal becomes the service's own error text.
TBooksReply Interpret(const QByteArray& body) {
  if (body.isEmpty()) return Failed(QStringLiteral("The service gave an empty answer (the request failed)"));
  QString error;
  std::optional<TReplyNode> root = ParseReply(body, error);
  if (!root) return Failed(error);
  TBooksReply reply{true, {}, std::move(*root)};
  // A reply counts as success only when isSuccess is exactly 1; otherwise the service's error text
  // is used, or a generic text when it sent none.
  if (reply.Root.Value(QStringLiteral("isSuccess")) != QLatin1String("1")) {
    reply.Ok = false;
    reply.Error = reply.Root.Value(QStringLiteral("error"));
    if (reply.Error.isEmpty()) reply.Error = QStringLiteral("The service refused the request");
  }
  return reply;
}

}  // namespace

TBooksClient::TBooksClient(QObject* parent) : QObject(parent), network_(new QNetworkAccessManager(this)) {}

QByteArray TBooksClient::Document(const QString& root, const TBody& body, bool withSession) const {
  QByteArray text;
  QXmlStreamWriter writer(&text);
  writer.writeStartElement(root);
  // sessionid is written first, before anything the body callback adds.
  if (withSession) writer.writeTextElement(QStringLiteral("sessionid"), sessionId_);
  if (body) body(writer);
  writer.writeEndElement();
  return text;
}

void TBooksClient::Login(const QString& user, const QString& password, TDone done) {
  // server_ is copied now so the session is tied to the server this login went to, even if server_
  // changes before the reply comes.
  const TBooksServer server = server_;
  const QByteArray body = Document(QStringLiteral("Login"), [&](QXmlStreamWriter& w) {
    w.writeTextElement(QStringLiteral("user"), user);
    w.writeTextElement(QStringLiteral("password"), password);
  }, false);
  Post(server, QStringLiteral("/Login"), body, [this, server, user, done](const TBooksReply& reply) {
    if (reply.Ok) {
      sessionId_ = reply.Root.Value(QStringLiteral("sessionid"));
      userId_ = reply.Root.Value(QStringLiteral("userid"));
      userName_ = user;
      sessionServer_ = server;
      // LoggedIn is emitted before done runs, so listeners see the new session first.
      emit LoggedIn();
    }
    done(reply);
  });
}

void TBooksClient::Logout() {
  sessionId_.clear();
  userName_.clear();
  userId_.clear();
}

void TBooksClient::Call(const QString& path, const TBody& body, TDone done) {
  if (!IsLoggedIn()) {
    // Here done runs before Call returns, not later from the event loop.
    done(Failed(QStringLiteral("Not logged in")));
    return;
  }
  const QString session = sessionId_;
  Post(sessionServer_, path, Document(QStringLiteral("Request"), body, true),
       [this, session, done](const TBooksReply& reply) {
         const bool ended = !reply.Ok && reply.Error == QLatin1String(kNotAuthorized);
         // Comparing with the session captured at send time keeps a late Not Authorized answer for
         // an older session from logging out a newer one.
         if (ended && session == sessionId_) {
           Logout();
           emit SessionEnded(QStringLiteral("The service no longer knows the session: log in again."));
         }
         done(reply);
       });
}

void TBooksClient::Post(const TBooksServer& server, const QString& path, const QByteArray& body, TDone done) {
  QString error;
  QList<QSslCertificate> trusted = TrustedCertificates(server.CertFile, error);
  // Without a usable main certificate the request is never sent and done runs at once.
  if (trusted.isEmpty()) {
    done(Failed(error));
    return;
  }
  if (!server.EcCertFile.isEmpty()) {
    // An unreadable ECDSA file is left out: a service showing that certificate is then refused.
    QString ignored;
    trusted += TrustedCertificates(server.EcCertFile, ignored);
  }
  QUrl url;
  url.setScheme(QStringLiteral("https"));
  url.setHost(server.Host);
  url.setPort(server.Port);
  url.setPath(path);
  QNetworkRequest request(url);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setCaCertificates(trusted);  // only the configured certificates: the system's authorities do not count
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  request.setSslConfiguration(tls);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray(kContentType));
  // HTTP/2 is turned off, so the request goes over HTTP/1.1.
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  request.setTransferTimeout(kTimeoutMs);

  QNetworkReply* reply = network_->post(request, body);
  ++pending_;
  connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
    // Aborting once the count passes kMaxReplyBytes ends the reply with OperationCanceledError,
    // the same code a transfer timeout gives, so Finish reports both with one text.
    if (received > kMaxReplyBytes) reply->abort();
  });
  connect(reply, &QNetworkReply::finished, this,
          [this, reply, cert = server.CertFile, done] { Finish(reply, cert, done); });
}

void TBooksClient::Finish(QNetworkReply* reply, const QString& certFile, const TDone& done) {
  // deleteLater rather than delete, because the reply is still read below and is inside its own
  // signal.
  reply->deleteLater();
  --pending_;
  if (reply->error() == QNetworkReply::OperationCanceledError) {
    done(Failed(QStringLiteral("The reply is too large or did not come in time")));
    return;
  }
  // A handshake failure is reported against the main certificate file, even when the ECDSA file
  // was trusted too.
  if (reply->error() == QNetworkReply::SslHandshakeFailedError) {
    done(Failed(QStringLiteral("The service's certificate is not the configured one (%1): %2")
                    .arg(certFile, reply->errorString())));
    return;
  }
  if (reply->error() != QNetworkReply::NoError) {
    done(Failed(QStringLiteral("Cannot reach the service at %1:%2: %3")
                    .arg(reply->url().host())
                    .arg(reply->url().port())
                    .arg(reply->errorString())));
    return;
  }
  done(Interpret(reply->readAll()));
}

}  // namespace qv::desktop
