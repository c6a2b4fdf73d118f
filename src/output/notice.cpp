#include "output/notice.hpp"

#include <cstdio>

#include "output/terminal_progress.hpp"

namespace tandrel {

void print_notice(std::string_view text) {
  print_around_progress([text] {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  });
}

}  // namespace tandrel
