// Obtains the unlock secret: from a file (automation) or from a non-echoing prompt on
// the controlling terminal. The secret is not interpreted here.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kestrove_shared/util/error.hpp"
#include "kestrove_shared/util/secret_buffer.hpp"

namespace kestrove_decrypt {

// The prompt texts of the two unlock methods are chosen by the caller.
std::expected<kestrove_shared::SecretBuffer, kestrove_shared::IoError> read_unlock_secret(
    std::string_view prompt, const std::optional<std::filesystem::path>& secret_file);

// The line editing of the prompt, applied to the bytes typed so far. Exposed so the
// rules can be checked without a terminal.
class PromptLineEditor {
 public:
  enum class Outcome { Continue, Done, Interrupted, EndOfFile, InvalidUtf8 };
  Outcome feed(unsigned char byte);
  kestrove_shared::SecretBuffer& secret() { return secret_; }

 private:
  void erase_last_char();
  void erase_word();
  kestrove_shared::SecretBuffer secret_;
  enum class Escape { None, AfterEsc, InSequence } escape_ = Escape::None;
  unsigned char pending_[4] = {};
  int pending_len_ = 0;
  int pending_need_ = 0;
};

}  // namespace kestrove_decrypt
