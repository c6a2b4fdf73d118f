#include "output/notice.hpp"

#include <cstdio>

namespace tandrel {

void print_notice(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tandrel
