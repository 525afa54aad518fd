// Runs showconf_main in this process with standard output and standard error
// caught in temporary files.
#pragma once

#include <string>
#include <vector>

struct showconf_run {
  int result;
  std::string out;
  std::string err;
};

showconf_run run_showconf(const std::vector<const char *> &args);
