// A slice's embedded code signature (LC_CODE_SIGNATURE): the SuperBlob, its CodeDirectories,
// and the check macOS makes as it maps each page, that the page's SHA-256 is the one listed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "macho_file.hpp"

namespace macho {

constexpr std::uint8_t CS_HASHTYPE_SHA256 = 2;

struct CodeDirectory {
  std::uint64_t offset = 0;  // in the slice
  std::uint32_t version = 0;
  std::uint32_t hash_offset = 0;  // of code slot 0, from the CodeDirectory's start
  std::uint32_t code_slots = 0;
  std::uint32_t code_limit = 0;  // the bytes of the slice that the pages cover
  std::uint8_t hash_size = 0;
  std::uint8_t hash_type = 0;
  std::uint8_t page_shift = 0;
  std::string identifier;
};

// The CodeDirectories of the slice's signature (the primary one and any alternates); throws
// Malformed on a signature that does not parse.
std::vector<CodeDirectory> code_directories(const Image& image);

struct PageCheck {
  std::uint32_t pages = 0;                // listed
  std::uint32_t pages_needed = 0;         // to cover the code limit
  std::vector<std::uint32_t> mismatched;  // page numbers whose hash differs
};

// Hashes every page the CodeDirectory covers and compares with its list (SHA-256 only).
PageCheck check_pages(const Image& image, const CodeDirectory& directory);

}  // namespace macho
