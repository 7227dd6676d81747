#include "TallowickKit/System/Identity.hpp"

#include <iostream>

int main() {
  std::cerr << "tallowickd " << tallowick::Identity::version << ": not yet able to run\n";
  return 1;
}
