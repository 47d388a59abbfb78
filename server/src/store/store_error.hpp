// How an operation of the chat store failed: the chat it names is not there, or a statement
// failed (the message says which and why).
#pragma once
#include <string>

namespace qyx::store {

struct StoreError {
  enum class Kind { Failed, NotFound };
  Kind kind = Kind::Failed;
  std::string message;

  bool not_found() const { return kind == Kind::NotFound; }
};

inline StoreError store_failure(std::string message) { return StoreError{StoreError::Kind::Failed, std::move(message)}; }

}  // namespace qyx::store
