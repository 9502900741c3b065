// FakeManagementServer: a small management port for the desktop tests, on its own thread so the
// test's window thread may block. It greets with "200 Welcome" and answers every command line
// with "200 <Count>", or with the reply set by SetReply; Silent makes it accept connections and
// never say anything.
#pragma once
#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QThread>
#include <atomic>

class QTcpServer;

namespace qv::desktop::test {

class TFakeManagementServer : public QObject {
  Q_OBJECT
 public:
  TFakeManagementServer();
  ~TFakeManagementServer() override;

  quint16 Port() const { return port_; }
  std::atomic<int> Count{3};
  std::atomic<bool> Silent{false};
  std::atomic<int> Connections{0};
  QList<QByteArray> Received() const;  // the command lines, with their line ends
  void SetReply(const QByteArray& reply);  // in place of "200 <Count>" (empty: back to it)

 private:
  void Listen();
  void Accept();

  QThread thread_;
  QTcpServer* server_ = nullptr;
  quint16 port_ = 0;
  mutable QMutex mutex_;
  QList<QByteArray> received_;
  QByteArray reply_;
};

}  // namespace qv::desktop::test
