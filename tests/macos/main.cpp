// macho-check PROGRAM CATCHING_LIST: checks the universal macOS program on its bytes (see
// checks.hpp) and prints each check; exits 1 if one fails.
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "checks.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: macho-check PROGRAM CATCHING_LIST\n";
    return 2;
  }
  std::ifstream program(argv[1], std::ios::binary);
  std::ifstream list(argv[2]);
  if (!program || !list) {
    std::cerr << "macho-check: cannot read " << (program ? argv[2] : argv[1]) << "\n";
    return 2;
  }
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(program)),
                                        std::istreambuf_iterator<char>());
  const auto report = macho::check_program(bytes, macho::read_patterns(list));
  for (const auto& line : report.passed)
    std::cout << "ok: " << line << "\n";
  for (const auto& line : report.failed)
    std::cout << "FAILED: " << line << "\n";
  std::cout << report.passed.size() << " passed, " << report.failed.size() << " failed\n";
  return report.failed.empty() ? 0 : 1;
}
