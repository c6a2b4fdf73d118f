// The key notice a paid command prints on standard error before its paying request, for a key
// that needs no quoting for the shell.
#pragma once

#include <string>

namespace tandrel::test {

inline std::string key_notice(const std::string& key, const std::string& shell_word = {}) {
  return "Idempotency key: " + key +
         "; if this run is interrupted, finish it by running the same command with --idempotency-key " +
         (shell_word.empty() ? key : shell_word) + "\n";
}

}  // namespace tandrel::test
