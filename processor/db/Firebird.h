// Access to the Firebird client library: its master interface, the conversion of a failure
// status into TDbError, and the ownership of the library's interfaces. Only the db layer
// includes the engine's headers.
#pragma once
#include <firebird/Interface.h>

#include <string>
#include <type_traits>
#include <utility>

#include "processor/db/DbError.h"

namespace qv::db {

Firebird::IMaster* Master();
Firebird::IUtil* Util();

// Turns an engine status into TDbError with the engine's formatted message.
[[noreturn]] void Rethrow(const Firebird::FbException& e);

// A status object of the library for one call, disposed at scope end.
class TStatus : public Firebird::ThrowStatusWrapper {
 public:
  TStatus() : Firebird::ThrowStatusWrapper(Master()->getStatus()) {}
  ~TStatus() { dispose(); }
  TStatus(const TStatus&) = delete;
  TStatus& operator=(const TStatus&) = delete;
};

// Runs f with a throwing status and converts engine failures to TDbError.
template <typename F>
auto Call(F&& f) {
  TStatus status;
  try {
    return f(&status);
  } catch (const Firebird::FbException& e) {
    Rethrow(e);
  }
}

// Owns one interface of the library and lets go of it at scope end: release() for the
// reference-counted ones (metadata, providers), dispose() for the others (parameter builders).
template <typename T>
class THandle {
 public:
  THandle() = default;
  explicit THandle(T* handle) : handle_(handle) {}
  THandle(THandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  THandle& operator=(THandle&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  ~THandle() { Reset(); }

  T* Get() const { return handle_; }
  T* operator->() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // Hands the interface over to the caller, who lets go of it from now on.
  T* Take() { return std::exchange(handle_, nullptr); }
  void Reset(T* handle = nullptr) {
    if (T* old = std::exchange(handle_, handle)) {
      if constexpr (std::is_base_of_v<Firebird::IReferenceCounted, T>) {
        old->release();
      } else {
        old->dispose();
      }
    }
  }

 private:
  T* handle_ = nullptr;
};

// Ends an interface whose own closing call (close, free, detach, rollback) also releases it on
// success; when that call fails (say the connection is gone) the interface is released without
// it. Never throws.
template <typename T, typename End>
void EndQuietly(T* handle, End&& end) noexcept {
  if (!handle) return;
  TStatus status;
  try {
    end(handle, &status);
  } catch (const Firebird::FbException&) {
    handle->release();
  }
}

}  // namespace qv::db
