// Access to the Firebird client library's master interface and the conversion of a failure
// status into TDbError. Only the db layer includes the engine's headers.
#pragma once
#include <firebird/Interface.h>

#include <string>

#include "processor/db/DbError.h"

namespace qv::db {

Firebird::IMaster* Master();
Firebird::IUtil* Util();

// Turns an engine status into TDbError with the engine's formatted message.
[[noreturn]] void Rethrow(const Firebird::FbException& e);

// Runs f with a throwing status wrapper and converts engine failures to TDbError.
template <typename F>
auto Call(F&& f) {
  Firebird::ThrowStatusWrapper status(Master()->getStatus());
  try {
    if constexpr (std::is_void_v<decltype(f(&status))>) {
      f(&status);
      status.dispose();
    } else {
      auto r = f(&status);
      status.dispose();
      return r;
    }
  } catch (const Firebird::FbException& e) {
    status.dispose();
    Rethrow(e);
  }
}

}  // namespace qv::db
