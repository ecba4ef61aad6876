// varnel_make_unit PROGRAM-PATH USER WRITABLE-PATH...: prints the service's systemd unit for
// the program file PROGRAM-PATH, run as USER, with the given paths writable.

#include <iostream>

#include "platform/service_state.h"
#include "platform/service_unit.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: varnel_make_unit PROGRAM-PATH USER [WRITABLE-PATH...]\n";
    return 2;
  }
  varnel::ServiceUnit unit;
  unit.description = varnel::kServiceDisplayName;
  unit.programPath = argv[1];
  unit.user = argv[2];
  for (int i = 3; i < argc; ++i)
    unit.writablePaths.emplace_back(argv[i]);
  std::cout << varnel::SystemdUnitText(unit);
  return std::cout.good() ? 0 : 1;
}
