// The check of one call's literal format against its arguments, by the rules
// of VornFormat.hpp.
#pragma once

#include <string>
#include <vector>

#include "VornFormat.hpp"

struct Argument {
  vorn::format::GivenType given; // as it reaches vswprintf
  std::string type;              // as the source spells it, for the report
  unsigned bytes;                // its size on the target
};

struct Report {
  int argument; // the argument the report points at, or -1 for the format
  std::string message;
};

// Every error of a call whose format is `format` and whose arguments after
// the format are `arguments`, for a target with these sizes.
std::vector<Report> check_format(const std::u32string &format,
                                 const std::vector<Argument> &arguments,
                                 const vorn::format::Sizes &sizes);
