#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::puts("tandrel-cli 1.2.1");
    return 0;
  }
  std::fputs("tandrel-cli: not built yet\n", stderr);
  return 1;
}
