// SystemAddresses: this machine's IPv4 addresses in dotted form, in the order the system gives
// them (127.0.0.1 among them). Feeds the "IPs On this System" lists.
#pragma once
#include <QStringList>

namespace qv::desktop {

QStringList SystemAddresses();

}  // namespace qv::desktop
