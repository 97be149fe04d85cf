#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace talent {

// What a failure means to the code above the client that saw it, decided once
// there (the database connection and pool, the Redis client) so that every
// later decision (run it again, how to count it, what to answer) reads the
// kind and never the text.
enum class ErrorKind : uint8_t {
  // Nothing a decision singles out: a statement the server refused for a
  // reason of its own, a Redis error reply, or the operation's own failure.
  kNone,
  kDuplicateKey,   // the server refused a row whose unique key is taken
  kConflict,       // InnoDB or Galera undid the transaction as a conflict's loser
  kNodeNotReady,   // a Galera node outside the synced cluster refused the work
  kServerTimeout,  // the server ended the statement at its max_statement_time: undone
  kUnavailable,    // no connection could be made, or the pool is stopped: nothing sent
  kLinkDown,       // the link was broken before the work was sent: nothing of it ran
  kLinkLost,       // the link broke after the work was sent: it may have run
  kCommitUnknown,  // a COMMIT was sent and its answer lost or late: it may have landed
  kTimeout,        // the caller's deadline passed first; the work may still finish
  kPoolExhausted,  // no connection came free within the acquire time-out
  kNestedAcquire,  // a connection was asked for inside the caller's own transaction
  kReadOnly,       // Redis: the server is a replica now and refused a write
  kUnreplicated,   // Redis: fewer replicas than asked for took the write in time
};

// For logs and test messages.
constexpr std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNone:
      return "none";
    case ErrorKind::kDuplicateKey:
      return "duplicate key";
    case ErrorKind::kConflict:
      return "conflict";
    case ErrorKind::kNodeNotReady:
      return "node not ready";
    case ErrorKind::kServerTimeout:
      return "server timeout";
    case ErrorKind::kUnavailable:
      return "unavailable";
    case ErrorKind::kLinkDown:
      return "link down";
    case ErrorKind::kLinkLost:
      return "link lost";
    case ErrorKind::kCommitUnknown:
      return "commit unknown";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kPoolExhausted:
      return "pool exhausted";
    case ErrorKind::kNestedAcquire:
      return "nested acquire";
    case ErrorKind::kReadOnly:
      return "read-only replica";
    case ErrorKind::kUnreplicated:
      return "unreplicated";
  }
  return "?";
}

// An error carries the text that operations may answer verbatim; `code` is the
// underlying library or server code (a MySQL error number, 0 when none), and
// `kind` what the failure means (above).
struct Error {
  std::string text;
  int code = 0;
  ErrorKind kind = ErrorKind::kNone;
};

// Value-or-error, used by every layer below the service operations so that
// numbered failures stay data and never cross layers as exceptions.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Result without a value.
class Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  static Status Ok() { return {}; }
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace talent
