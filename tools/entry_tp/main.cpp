// entry-tp OUTPUT: writes entry.tp to OUTPUT. The build runs it whenever the
// tables it reads change; a half-written file never replaces a good one.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>

#include "entry_tp.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  try {
    const std::filesystem::path output = argv[1];
    const auto text = entry_tp::render();
    auto partial = output;
    partial += ".partial";
    {
      std::ofstream file(partial, std::ios::binary | std::ios::trunc);
      file << text;
      file.close();
      if (!file) throw std::runtime_error("cannot write " + partial.string());
    }
    std::filesystem::rename(partial, output);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "entry-tp: %s\n", e.what());
    return 1;
  }
  return 0;
}
