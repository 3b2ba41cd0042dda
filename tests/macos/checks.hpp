// The checks of the universal macOS program, made on its bytes: what macOS would refuse to load
// or run, and what would make it abort at its first exception. Each check that holds adds a
// line to `passed`, each that fails a line to `failed`, beginning with the slice it concerns.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "bytes.hpp"

namespace macho {

struct Report {
  std::vector<std::string> passed;
  std::vector<std::string> failed;
};

// `catching`: patterns of the demangled names of functions that catch exceptions ('*' stands
// for any text), each of which must exist in both slices and reach a catch clause through its
// unwind entry.
Report check_program(Bytes file, const std::vector<std::string>& catching);

// The patterns of a list file: one a line, '#' starting a comment line.
std::vector<std::string> read_patterns(std::istream& in);

// Whether `text` matches `pattern`, in which '*' stands for any text.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace macho
