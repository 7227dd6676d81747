#include "TallowickKit/Version.hpp"

#include <iostream>

int main() {
  std::cerr << "tallowickd " << tallowick::versionString() << ": not yet able to run\n";
  return 1;
}
