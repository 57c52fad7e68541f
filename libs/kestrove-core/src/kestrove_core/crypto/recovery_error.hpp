// Why unwrapping the data key failed. A wrong secret and a tampered wrapped key give
// the same error, so nothing distinguishes the two.
#pragma once

#include <string>

namespace kestrove_core::crypto {

class RecoveryError {
 public:
  enum class Kind { InvalidRecoveryCode, InvalidWrap, UnlockFailed };
  explicit RecoveryError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string message() const {
    switch (kind_) {
      case Kind::InvalidRecoveryCode:
        return "recovery code must contain exactly 24 Crockford base32 characters";
      case Kind::InvalidWrap:
        return "wrapped key has an unsupported format";
      case Kind::UnlockFailed:
        return "unlock failed (wrong secret or tampered wrapped key)";
    }
    return {};
  }
  bool operator==(const RecoveryError&) const = default;

 private:
  Kind kind_;
};

}  // namespace kestrove_core::crypto
