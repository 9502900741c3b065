/*
 * Blocking client for the management port's line protocol. Connect opens the socket within the
 * connect time-out, Send writes one "<command> <password>" line, and ReadLine takes one line off
 * the socket. SendCommand uses only the first two; QueryCommand also reads and drops the greeting
 * and keeps the next line. Every wait is cut into kSliceMs slices, so a raised cancel flag or a
 * closed socket ends it within about one slice.
 */
#include "desktop/ManagementClient.h"

#include <QDeadlineTimer>
#include <QTcpSocket>

namespace qv::desktop {
namespace {

constexpr int kSliceMs = 50;  // waits are cut into slices so a cancel is seen quickly

// A null flag means the call can never be cancelled.
bool Cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(); }

QByteArray CommandLine(const QString& command, const QString& password) {
  return (command + QLatin1Char(' ') + password).toUtf8() + "\r\n";
}

bool Connect(QTcpSocket& socket, const TManagementTarget& target, int timeoutMs, const std::atomic<bool>* cancel) {
  // A target with an empty host or a port outside 1 to 65535, such as port 0, fails before any
  // socket work and costs no time-out.
  if (target.Host.isEmpty() || target.Port <= 0 || target.Port > 65535) return false;
  socket.connectToHost(target.Host, static_cast<quint16>(target.Port));
  QDeadlineTimer deadline(timeoutMs);
  while (socket.state() != QAbstractSocket::ConnectedState) {
    if (Cancelled(cancel) || deadline.hasExpired()) return false;
    if (socket.state() == QAbstractSocket::UnconnectedState) return false;
    // Each wait is the slice or the time left, whichever is shorter, and at least 1 ms: with 30 ms
    // left it waits 30, and with 400 left it waits 50.
    socket.waitForConnected(std::min<qint64>(kSliceMs, std::max<qint64>(1, deadline.remainingTime())));
  }
  return true;
}

bool Send(QTcpSocket& socket, const QByteArray& line, QDeadlineTimer deadline) {
  socket.write(line);
  while (socket.bytesToWrite() > 0) {
    if (deadline.hasExpired() || socket.state() != QAbstractSocket::ConnectedState) return false;
    socket.waitForBytesWritten(kSliceMs);
  }
  return true;
}

std::optional<QByteArray> ReadLine(QTcpSocket& socket, QDeadlineTimer deadline, const std::atomic<bool>* cancel) {
  while (!socket.canReadLine()) {
    if (Cancelled(cancel) || deadline.hasExpired()) return std::nullopt;
    // A wait that fails on a socket that is no longer connected ends the read, unless a whole line
    // has already arrived.
    if (!socket.waitForReadyRead(kSliceMs) && socket.state() != QAbstractSocket::ConnectedState) {
      if (!socket.canReadLine()) return std::nullopt;
    }
  }
  QByteArray line = socket.readLine();
  while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
  return line;
}

}  // namespace

bool SendCommand(const TManagementTarget& target, const QString& command, int connectTimeoutMs) {
  QTcpSocket socket;
  if (!Connect(socket, target, connectTimeoutMs, nullptr)) return false;
  // The send reuses the connect time-out as its own deadline, which starts only once the
  // connection is up.
  const bool sent = Send(socket, CommandLine(command, target.Password), QDeadlineTimer(connectTimeoutMs));
  socket.disconnectFromHost();
  if (socket.state() != QAbstractSocket::UnconnectedState) socket.waitForDisconnected(kSliceMs);
  return sent;
}

std::optional<QString> QueryCommand(const TManagementTarget& target, const QString& command,
                                    const TTimeouts& timeouts, const std::atomic<bool>* cancel) {
  QTcpSocket socket;
  if (!Connect(socket, target, timeouts.ConnectMs, cancel)) return std::nullopt;
  // One deadline covers the send, the greeting and the reply, and the connect time is counted
  // apart. With the defaults, a call can take about 1000 + 3000 ms.
  const QDeadlineTimer deadline(timeouts.ReadMs);
  if (!Send(socket, CommandLine(command, target.Password), deadline)) return std::nullopt;
  if (!ReadLine(socket, deadline, cancel)) return std::nullopt;  // the greeting
  const auto reply = ReadLine(socket, deadline, cancel);
  socket.disconnectFromHost();
  if (!reply) return std::nullopt;
  return QString::fromUtf8(*reply);
}

}  // namespace qv::desktop
