/*
 * Runs a loopback TCP server on a private thread so a test's window thread can block while it
 * answers. The constructor moves the object to that thread and waits until Listen has run there,
 * so Port is final once construction returns. Accept greets each connection and answers each
 * complete line. Received lines and the reply are shared with the test thread under mutex_, while
 * Count, Silent and Connections are atomics. The destructor deletes the server on its own thread,
 * which takes the child sockets with it, and only then stops the thread.
 */
#include "tests/desktop/FakeManagementServer.h"

#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <stdexcept>

namespace qv::desktop::test {

TFakeManagementServer::TFakeManagementServer() {
  moveToThread(&thread_);
  thread_.start();
  QMetaObject::invokeMethod(this, &TFakeManagementServer::Listen, Qt::BlockingQueuedConnection);
  // Listen sets port_ only when listen succeeds, so 0 here means no port could be bound.
  if (port_ == 0) throw std::runtime_error("the fake management server cannot listen");
}

TFakeManagementServer::~TFakeManagementServer() {
  QMetaObject::invokeMethod(
      this, [this] { delete server_; }, Qt::BlockingQueuedConnection);
  thread_.quit();
  thread_.wait();
}

QList<QByteArray> TFakeManagementServer::Received() const {
  QMutexLocker lock(&mutex_);
  return received_;
}

void TFakeManagementServer::SetReply(const QByteArray& reply) {
  QMutexLocker lock(&mutex_);
  reply_ = reply;
}

void TFakeManagementServer::Listen() {
  server_ = new QTcpServer;
  if (server_->listen(QHostAddress::LocalHost, 0)) port_ = server_->serverPort();
  connect(server_, &QTcpServer::newConnection, this, &TFakeManagementServer::Accept);
}

void TFakeManagementServer::Accept() {
  while (QTcpSocket* socket = server_->nextPendingConnection()) {
    // The parent is set before the Silent check, so silent sockets are also freed with the server.
    socket->setParent(server_);
    ++Connections;
    if (Silent) continue;
    socket->write("200 Welcome\r\n");
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
      while (socket->canReadLine()) {
        const QByteArray line = socket->readLine();
        QByteArray reply;
        {
          QMutexLocker lock(&mutex_);
          received_.append(line);
          reply = reply_;
        }
        // An empty reply_ falls back to the live Count. For example, Count 3 gives "200 3\r\n".
        socket->write((reply.isEmpty() ? "200 " + QByteArray::number(Count.load()) : reply) + "\r\n");
      }
    });
  }
}

}  // namespace qv::desktop::test
