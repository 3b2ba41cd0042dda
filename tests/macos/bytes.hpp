// Bounds-checked reads of a file's bytes: little-endian Mach-O fields, big-endian fat headers
// and code signatures, and the variable-length numbers of unwind data. A read past the end
// throws Malformed, so a corrupt file is reported, never read out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace macho {

using Bytes = std::span<const std::uint8_t>;

struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The `size` bytes at `offset`, or Malformed naming `what`.
Bytes sub(Bytes bytes, std::uint64_t offset, std::uint64_t size, const char* what);

std::uint8_t u8(Bytes bytes, std::uint64_t offset);
std::uint16_t le16(Bytes bytes, std::uint64_t offset);
std::uint32_t le32(Bytes bytes, std::uint64_t offset);
std::uint64_t le64(Bytes bytes, std::uint64_t offset);
std::uint32_t be32(Bytes bytes, std::uint64_t offset);
std::uint64_t be64(Bytes bytes, std::uint64_t offset);

// A NUL-terminated string starting at `offset`, which must end within the bytes.
std::string c_string(Bytes bytes, std::uint64_t offset);
// A fixed-size name field (segment and section names): up to `size` bytes, NUL-padded.
std::string fixed_string(Bytes bytes, std::uint64_t offset, std::size_t size);

// Reads forward from a position, as the unwind tables are laid out.
class Cursor {
 public:
  Cursor(Bytes bytes, std::uint64_t offset) : bytes_(bytes), offset_(offset) {}

  std::uint64_t offset() const { return offset_; }
  void skip(std::uint64_t n);
  std::uint8_t u8();
  std::uint16_t le16();
  std::uint32_t le32();
  std::uint64_t le64();
  std::uint64_t uleb128();
  std::int64_t sleb128();

 private:
  template <typename T>
  T take(T (*read)(Bytes, std::uint64_t), std::uint64_t size) {
    const T value = read(bytes_, offset_);
    offset_ += size;
    return value;
  }

  Bytes bytes_;
  std::uint64_t offset_;
};

}  // namespace macho
