#include "TallowickKit/Version.hpp"

#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::cout << tallowick::versionString() << '\n';
    return 0;
  }
  std::cerr << "tallowick: no commands are available yet\n";
  return 1;
}
