// What the checks read of a Mach-O file: the slices of a universal (fat) file, and of each
// slice its header, load commands, sections and symbols. Only what macOS's loader and the
// checks need is parsed; every offset is checked against the bytes, and a structure that does
// not fit throws Malformed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bytes.hpp"

namespace macho {

constexpr std::uint32_t CPU_TYPE_X86_64 = 0x01000007;
constexpr std::uint32_t CPU_TYPE_ARM64 = 0x0100000c;
constexpr std::uint32_t MH_EXECUTE = 2;
constexpr std::uint32_t MH_PIE = 0x200000;
constexpr std::uint32_t PLATFORM_MACOS = 1;

// "arm64", "x86_64", or the number.
std::string arch_name(std::uint32_t cputype);
// 0x000b0000 as "11.0"; 0x000a0f02 as "10.15.2".
std::string version_text(std::uint32_t version);

struct Slice {
  std::uint32_t cputype = 0;
  std::uint64_t offset = 0;  // in the universal file
  std::uint64_t size = 0;
  // Where the fat_arch entry is, for the tests that corrupt it.
  std::uint64_t entry_offset = 0;
};

// The slices of a universal file; nullopt when the bytes are not one.
std::optional<std::vector<Slice>> fat_slices(Bytes file);

struct Section {
  std::string segment;
  std::string name;
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  std::uint32_t file_offset = 0;

  bool contains(std::uint64_t addr) const { return addr >= address && addr - address < size; }
};

struct Segment {
  std::string name;
  std::uint64_t vmaddr = 0;
  std::uint64_t vmsize = 0;
  std::uint64_t fileoff = 0;
  std::uint64_t filesize = 0;
};

struct LoadCommand {
  std::uint32_t cmd = 0;
  std::uint32_t size = 0;
  std::uint64_t offset = 0;  // in the slice
};

struct BuildVersion {
  std::uint32_t platform = 0;
  std::uint32_t minos = 0;
  std::uint32_t sdk = 0;
};

struct Symbol {
  std::string name;  // as in the symbol table, mangled
  std::uint64_t address = 0;
};

// One thin Mach-O program (a slice).
struct Image {
  Bytes bytes;
  std::uint32_t cputype = 0;
  std::uint32_t filetype = 0;
  std::uint32_t flags = 0;
  std::vector<LoadCommand> commands;
  std::vector<Segment> segments;
  std::vector<Section> sections;
  std::vector<BuildVersion> build_versions;  // LC_BUILD_VERSION
  std::vector<std::uint32_t> version_min;    // LC_VERSION_MIN_MACOSX's minimum
  std::vector<std::string> libraries;        // LC_LOAD_DYLIB and its kin
  std::vector<std::string> rpaths;           // LC_RPATH
  bool has_main = false;                     // LC_MAIN
  std::optional<LoadCommand> code_signature;
  std::uint32_t signature_offset = 0;  // LC_CODE_SIGNATURE's dataoff and datasize
  std::uint32_t signature_size = 0;
  std::vector<Symbol> functions;  // defined symbols in __TEXT,__text, by address

  const Section* section(const std::string& segment, const std::string& name) const;
  // The load address of the image: __TEXT's, which unwind tables count from.
  std::uint64_t image_base() const;
  // The file offset holding the byte at `address`, if a segment maps it from the file.
  std::optional<std::uint64_t> file_offset(std::uint64_t address) const;
  // The section's bytes, as mapped from the file.
  Bytes contents(const Section& section) const;
};

Image parse_image(Bytes bytes);

}  // namespace macho
