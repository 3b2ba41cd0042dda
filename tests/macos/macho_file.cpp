/*
 * Turns the bytes of a universal file into its slices, and those of one slice into an Image that
 * the checks can query. fat_slices reads the big-endian slice table; the caller cuts a slice out
 * and gives it to parse_image, which walks the little-endian load commands in order and collects
 * segments, sections, libraries and versions. Symbols are read last, because they refer to
 * sections by number. The Image keeps a view of the bytes, not a copy, so they must outlive it.
 */
#include "macho_file.hpp"

#include <algorithm>

namespace macho {

namespace {

constexpr std::uint32_t FAT_MAGIC = 0xcafebabe;
constexpr std::uint32_t FAT_MAGIC_64 = 0xcafebabf;
constexpr std::uint32_t MH_MAGIC_64 = 0xfeedfacf;
constexpr std::uint32_t MACH_HEADER_64_SIZE = 32;

// Part of the command's number, not a separate flag: LC_RPATH appears in a file as 0x8000001c. A
// loader that does not know a command with this bit must refuse the image.
constexpr std::uint32_t LC_REQ_DYLD = 0x80000000;
constexpr std::uint32_t LC_SYMTAB = 0x2;
constexpr std::uint32_t LC_LOAD_DYLIB = 0xc;
constexpr std::uint32_t LC_LOAD_WEAK_DYLIB = 0x18 | LC_REQ_DYLD;
constexpr std::uint32_t LC_SEGMENT_64 = 0x19;
constexpr std::uint32_t LC_RPATH = 0x1c | LC_REQ_DYLD;
constexpr std::uint32_t LC_CODE_SIGNATURE = 0x1d;
constexpr std::uint32_t LC_REEXPORT_DYLIB = 0x1f | LC_REQ_DYLD;
constexpr std::uint32_t LC_LAZY_LOAD_DYLIB = 0x20;
constexpr std::uint32_t LC_LOAD_UPWARD_DYLIB = 0x23 | LC_REQ_DYLD;
constexpr std::uint32_t LC_VERSION_MIN_MACOSX = 0x24;
constexpr std::uint32_t LC_MAIN = 0x28 | LC_REQ_DYLD;
constexpr std::uint32_t LC_BUILD_VERSION = 0x32;

constexpr std::uint8_t N_STAB = 0xe0;
constexpr std::uint8_t N_TYPE = 0x0e;
constexpr std::uint8_t N_SECT = 0x0e;

// The name in a command that carries one at an offset (dylib and rpath commands), which must
// end inside the command.
std::string command_string(Bytes bytes, const LoadCommand& command, std::uint32_t name_field) {
  const auto name_offset = le32(bytes, command.offset + name_field);
  if (name_offset >= command.size) throw Malformed("a load command's name lies outside it");
  // Cutting the bytes to the command first keeps an unterminated name from running on into the
  // next one.
  return c_string(sub(bytes, command.offset, command.size, "a load command"), name_offset);
}

void read_segment(Image& image, const LoadCommand& command) {
  const auto b = image.bytes;
  const auto at = command.offset;
  Segment segment{fixed_string(b, at + 8, 16), le64(b, at + 24), le64(b, at + 32), le64(b, at + 40),
                  le64(b, at + 48)};
  // Called for the bounds check alone; it throws if the segment's bytes are not all in the slice.
  sub(b, segment.fileoff, segment.filesize, "a segment");
  const auto nsects = le32(b, at + 64);
  constexpr std::uint32_t SEGMENT_COMMAND_SIZE = 72;
  constexpr std::uint32_t SECTION_SIZE = 80;
  // Computed in 64 bits, so that a huge section count cannot wrap round and pass. Two sections
  // need 72 + 2 * 80 = 232 bytes.
  if (SEGMENT_COMMAND_SIZE + std::uint64_t{nsects} * SECTION_SIZE > command.size) {
    throw Malformed("a segment's sections run past its load command");
  }
  for (std::uint32_t i = 0; i < nsects; ++i) {
    const auto s = at + SEGMENT_COMMAND_SIZE + std::uint64_t{i} * SECTION_SIZE;
    // The record stores the section's name first and its segment's name at 16, the reverse of the
    // order in Section.
    image.sections.push_back({fixed_string(b, s + 16, 16), fixed_string(b, s, 16), le64(b, s + 32),
                              le64(b, s + 40), le32(b, s + 48)});
  }
  image.segments.push_back(std::move(segment));
}

// Needs the complete section list, in load command order, since a symbol names its section by its
// position there.
void read_symbols(Image& image, const LoadCommand& command) {
  const auto b = image.bytes;
  const auto symoff = le32(b, command.offset + 8);
  const auto nsyms = le32(b, command.offset + 12);
  const auto strings =
      sub(b, le32(b, command.offset + 16), le32(b, command.offset + 20), "the symbol names");
  constexpr std::uint64_t NLIST_SIZE = 16;
  const auto table = sub(b, symoff, nsyms * NLIST_SIZE, "the symbol table");
  // The ordinal of __TEXT,__text among all sections, as symbols name their section.
  std::size_t text = 0;
  while (text < image.sections.size() &&
         !(image.sections[text].segment == "__TEXT" && image.sections[text].name == "__text"))
    ++text;
  for (std::uint32_t i = 0; i < nsyms; ++i) {
    const auto entry = i * NLIST_SIZE;
    const auto type = u8(table, entry + 4);
    const auto sect = u8(table, entry + 5);
    // Keeps only symbols defined in __text, leaving out debugging entries and undefined symbols.
    // Section numbers count from 1: if __text is the first section, `text` is 0 and its symbols
    // carry 1.
    if ((type & N_STAB) != 0 || (type & N_TYPE) != N_SECT || sect != text + 1) continue;
    image.functions.push_back({c_string(strings, le32(table, entry)), le64(table, entry + 8)});
  }
  std::sort(image.functions.begin(), image.functions.end(),
            [](const Symbol& x, const Symbol& y) { return x.address < y.address; });
}

}  // namespace

std::string arch_name(std::uint32_t cputype) {
  switch (cputype) {
    case CPU_TYPE_ARM64:
      return "arm64";
    case CPU_TYPE_X86_64:
      return "x86_64";
    default:
      return "CPU type " + std::to_string(cputype);
  }
}

std::string version_text(std::uint32_t version) {
  auto text = std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 0xff);
  if ((version & 0xff) != 0) text += "." + std::to_string(version & 0xff);
  return text;
}

// Bytes that are too short or have another magic number give nullopt, while a universal file whose
// table or slices do not fit throws.
std::optional<std::vector<Slice>> fat_slices(Bytes file) {
  if (file.size() < 8) return std::nullopt;
  const auto magic = be32(file, 0);
  if (magic != FAT_MAGIC && magic != FAT_MAGIC_64) return std::nullopt;
  const bool wide = magic == FAT_MAGIC_64;
  const auto count = be32(file, 4);
  const std::uint64_t entry_size = wide ? 32 : 20;
  sub(file, 8, count * entry_size, "the universal file's slice table");
  std::vector<Slice> slices;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto at = 8 + i * entry_size;
    Slice slice;
    slice.cputype = be32(file, at);
    // The 64-bit table has 8-byte offsets and sizes, which moves the size from 12 to 16 in the
    // entry.
    slice.offset = wide ? be64(file, at + 8) : be32(file, at + 8);
    slice.size = wide ? be64(file, at + 16) : be32(file, at + 12);
    slice.entry_offset = at;
    sub(file, slice.offset, slice.size, "a slice");
    slices.push_back(slice);
  }
  return slices;
}

// Null when there is no such section. The pointer leads into `sections`, so it holds only while
// that list is unchanged.
const Section* Image::section(const std::string& segment, const std::string& name) const {
  for (const auto& s : sections) {
    if (s.segment == segment && s.name == name) return &s;
  }
  return nullptr;
}

std::uint64_t Image::image_base() const {
  for (const auto& s : segments) {
    if (s.name == "__TEXT") return s.vmaddr;
  }
  throw Malformed("no __TEXT segment");
}

std::optional<std::uint64_t> Image::file_offset(std::uint64_t address) const {
  for (const auto& s : segments) {
    // Compares with filesize, not vmsize, because the rest of a segment is zero-filled memory with
    // no bytes in the file. For a segment at 0x100000000 with file offset 0x4000, address
    // 0x100000010 gives 0x4010.
    if (address >= s.vmaddr && address - s.vmaddr < s.filesize)
      return s.fileoff + (address - s.vmaddr);
  }
  return std::nullopt;
}

Bytes Image::contents(const Section& section) const {
  return sub(bytes, section.file_offset, section.size, "a section");
}

Image parse_image(Bytes bytes) {
  Image image;
  image.bytes = bytes;
  if (bytes.size() < MACH_HEADER_64_SIZE || le32(bytes, 0) != MH_MAGIC_64) {
    throw Malformed("not a 64-bit Mach-O file");
  }
  image.cputype = le32(bytes, 4);
  image.filetype = le32(bytes, 12);
  const auto ncmds = le32(bytes, 16);
  const auto sizeofcmds = le32(bytes, 20);
  image.flags = le32(bytes, 24);
  // Ensures that `end` lies within the bytes, which the walk below relies on.
  sub(bytes, MACH_HEADER_64_SIZE, sizeofcmds, "the load commands");

  std::uint64_t at = MACH_HEADER_64_SIZE;
  const std::uint64_t end = MACH_HEADER_64_SIZE + std::uint64_t{sizeofcmds};
  // Held back until the loop ends, as the symbol table's command may come before some of the
  // segments.
  std::optional<LoadCommand> symtab;
  for (std::uint32_t i = 0; i < ncmds; ++i) {
    // `at` never passes `end`, so the subtraction cannot wrap.
    if (end - at < 8) throw Malformed("the load commands run past their stated size");
    LoadCommand command{le32(bytes, at), le32(bytes, at + 4), at};
    // A size below 8 would not even cover the command's own header, and a size of 0 would leave
    // the walk standing still.
    if (command.size < 8 || command.size > end - at) {
      throw Malformed("load command " + std::to_string(i) + " has a size that does not fit");
    }
    image.commands.push_back(command);
    switch (command.cmd) {
      case LC_SEGMENT_64:
        read_segment(image, command);
        break;
      case LC_SYMTAB:
        symtab = command;
        break;
      case LC_LOAD_DYLIB:
      case LC_LOAD_WEAK_DYLIB:
      case LC_REEXPORT_DYLIB:
      case LC_LAZY_LOAD_DYLIB:
      case LC_LOAD_UPWARD_DYLIB:
        image.libraries.push_back(command_string(bytes, command, 8));
        break;
      case LC_RPATH:
        image.rpaths.push_back(command_string(bytes, command, 8));
        break;
      case LC_BUILD_VERSION:
        image.build_versions.push_back(
            {le32(bytes, at + 8), le32(bytes, at + 12), le32(bytes, at + 16)});
        break;
      case LC_VERSION_MIN_MACOSX:
        image.version_min.push_back(le32(bytes, at + 8));
        break;
      case LC_MAIN:
        image.has_main = true;
        break;
      case LC_CODE_SIGNATURE:
        // If the command occurs more than once, the last one counts.
        image.code_signature = command;
        image.signature_offset = le32(bytes, at + 8);
        image.signature_size = le32(bytes, at + 12);
        break;
      default:
        break;
    }
    at += command.size;
  }
  if (symtab) read_symbols(image, *symtab);
  return image;
}

}  // namespace macho
