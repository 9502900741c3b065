/*
 * Gives the process one master interface and turns engine exceptions into TDbError. The formatted
 * message is kept on one line, and the engine and operating-system codes are taken from the status
 * vector for the TDbError tests to search.
 */
#include "processor/db/Firebird.h"

#include <iberror.h>

#include <algorithm>
#include <cerrno>

#include <vector>

namespace qv::db {

Firebird::IMaster* Master() {
  static Firebird::IMaster* master = Firebird::fb_get_master_interface();
  return master;
}

Firebird::IUtil* Util() { return Master()->getUtilInterface(); }

void Rethrow(const Firebird::FbException& e) {
  std::vector<char> buf(4096);
  // At most the buffer's 4096 bytes are formatted; the returned count decides how much of the
  // buffer becomes text.
  const unsigned n = Util()->formatStatus(buf.data(), static_cast<unsigned>(buf.size()), e.getStatus());
  std::string text(buf.data(), n);
  // The engine separates the lines of its message with line feeds; one line reads better.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (auto& c : text) if (c == '\n') c = ' ';
  // Walk the status vector: (kind, value) pairs, strings and numbers interleaved with codes.
  std::vector<long> codes, systemCodes;
  for (const ISC_STATUS* v = e.getStatus()->getErrors(); v && *v != isc_arg_end;) {
    const ISC_STATUS kind = *v++;
    if (kind == isc_arg_gds) codes.push_back(static_cast<long>(*v));
    if (kind == isc_arg_unix) systemCodes.push_back(static_cast<long>(*v));
    // An isc_arg_cstring entry holds a length and a pointer, so it spans two values; every other
    // kind holds one. Example: {isc_arg_gds, c, isc_arg_end} records c and stops at the end
    // marker.
    v += (kind == isc_arg_cstring) ? 2 : 1;
  }
  throw TDbError(text, std::move(codes), std::move(systemCodes));
}

bool TDbError::Has(long gdsCode) const { return std::find(codes_.begin(), codes_.end(), gdsCode) != codes_.end(); }

bool TDbError::IsUniqueViolation() const { return Has(isc_unique_key_violation) || Has(isc_no_dup); }

bool TDbError::IsUpdateConflict() const { return Has(isc_update_conflict); }

bool TDbError::IsLockTimeout() const { return Has(isc_lock_timeout); }

bool TDbError::IsConnectionLost() const {
  // isc_shutdown is in this list too, so every error for which IsShutDown is true also counts as a
  // lost connection.
  for (long code : {isc_network_error, isc_net_read_err, isc_net_write_err, isc_att_shutdown, isc_shutdown,
                    isc_lost_db_connection, isc_bad_db_handle, isc_conn_lost}) {
    if (Has(code)) return true;
  }
  return false;
}

bool TDbError::IsShutDown() const { return Has(isc_shutdown); }

bool TDbError::IsTableUnknown() const { return Has(isc_dsql_relation_err); }

bool TDbError::IsOutOfSpace() const {
  // Only the errno values the engine passed on are checked here, not the engine's own codes.
  return std::any_of(systemCodes_.begin(), systemCodes_.end(), [](long code) { return code == ENOSPC || code == EDQUOT; });
}

}  // namespace qv::db
