#include "support/run.hpp"

namespace e2e {

std::string decryptor() {
  return std::string(KESTROVE_BIN_DIR) + "/kestrove-decrypt";
}

}  // namespace e2e
