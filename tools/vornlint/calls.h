// The WriteToLog calls of a translation unit and what is wrong with them.
#pragma once

#include <clang-c/Index.h>

#include <string>
#include <vector>

#include "VornFormat.hpp"

struct Finding {
  std::string file;
  unsigned line, column;
  bool error;        // else a warning, or a note
  bool note = false; // a note on the report before it
  std::string message;
};

// The sizes of the target the unit was parsed for, read from a small unit
// parsed with the same flags. False if it does not parse.
bool target_sizes(CXIndex index, const std::vector<const char *> &args, bool cxx,
                  vorn::format::Sizes &sizes, CXTypeKind &wchar_kind);

// Every finding in calls written in the unit's main file, or in macros used
// there: calls of the WriteToLog member of a DebugProtocol, through a pointer
// or a record, and of the exported WriteToLog. The unit must be parsed with
// CXTranslationUnit_DetailedPreprocessingRecord for the notes on macros.
std::vector<Finding> check_unit(CXTranslationUnit unit, const vorn::format::Sizes &sizes,
                                CXTypeKind wchar_kind);
