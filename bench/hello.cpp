// Start-up and footprint baseline: a C++ program that builds one JSON object
// in a std::string and prints it through iostreams.
#include <cstring>
#include <iostream>
#include <string>

#include "self_peak.h"

int main(int argc, char** argv) {
  std::string token = "0123456789abcdef";
  std::cout << "{\"hello\":\"" << token << "\"}\n" << std::flush;
  if (argc > 1 && std::strcmp(argv[1], "--peak") == 0) printSelfPeak();
  return 0;
}
