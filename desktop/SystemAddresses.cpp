/*
 * Walks every address Qt reports across all interfaces and keeps only the IPv4 ones, as dotted
 * text; IPv6 addresses are dropped.
 */
#include "desktop/SystemAddresses.h"

#include <QHostAddress>
#include <QNetworkInterface>

namespace qv::desktop {

QStringList SystemAddresses() {
  QStringList out;
  for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
    if (address.protocol() == QAbstractSocket::IPv4Protocol) out.append(address.toString());
  }
  return out;
}

}  // namespace qv::desktop
