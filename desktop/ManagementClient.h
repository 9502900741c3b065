// ManagementClient: the desktop's two exchanges with the service's management port (a plain TCP
// line protocol): a command sent without waiting for any answer (the rules reload signal), and a
// command whose reply line is read after the greeting (the status poll). Each call uses its own
// socket and blocks the calling thread for at most its time-outs.
#pragma once
#include <QString>
#include <atomic>
#include <optional>

#include "desktop/ManagementTarget.h"

namespace qv::desktop {

struct TTimeouts {
  int ConnectMs = 1000;
  int ReadMs = 3000;  // for the greeting and the reply together
};

// Connects, sends "<command> <password>" CR LF and disconnects at once. False on any failure.
bool SendCommand(const TManagementTarget& target, const QString& command, int connectTimeoutMs);

// Connects, sends "<command> <password>" CR LF, reads the greeting line and the reply line and
// returns the reply without its line end. nullopt on any failure, on a time-out, or as soon as
// cancel is raised. No connection is tried when the host is empty or the port is 0.
std::optional<QString> QueryCommand(const TManagementTarget& target, const QString& command,
                                    const TTimeouts& timeouts, const std::atomic<bool>* cancel = nullptr);

}  // namespace qv::desktop
