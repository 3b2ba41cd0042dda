/*
 * Decodes integers, names and variable-length numbers from a span of bytes. The fixed-size reads
 * get their range test from sub, and the free functions keep no state between calls. Cursor passes
 * its own offset to them and advances it only after a fixed-size read has succeeded, so a throw
 * leaves it at the field that failed.
 */
#include "bytes.hpp"

namespace macho {

Bytes sub(Bytes bytes, std::uint64_t offset, std::uint64_t size, const char* what) {
  // Comparing with the bytes left avoids offset + size, which could wrap around. Of 10 bytes,
  // offset 8 and size 4 fail because 4 > 2; offset 10 with size 0 gives an empty span.
  if (offset > bytes.size() || size > bytes.size() - offset) {
    throw Malformed(std::string(what) + " lies outside the file");
  }
  return bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
}

namespace {

template <typename T, bool big_endian>
T read(Bytes bytes, std::uint64_t offset) {
  const auto field = sub(bytes, offset, sizeof(T), "a field");
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // The most significant byte is taken first in either order: the little-endian bytes 34 12 are
    // read as 0x12, then 0x34, giving 0x1234.
    const auto byte = static_cast<T>(field[big_endian ? i : sizeof(T) - 1 - i]);
    value = static_cast<T>((value << 8) | byte);
  }
  return value;
}

}  // namespace

std::uint8_t u8(Bytes bytes, std::uint64_t offset) {
  return read<std::uint8_t, false>(bytes, offset);
}
std::uint16_t le16(Bytes bytes, std::uint64_t offset) {
  return read<std::uint16_t, false>(bytes, offset);
}
std::uint32_t le32(Bytes bytes, std::uint64_t offset) {
  return read<std::uint32_t, false>(bytes, offset);
}
std::uint64_t le64(Bytes bytes, std::uint64_t offset) {
  return read<std::uint64_t, false>(bytes, offset);
}
std::uint32_t be32(Bytes bytes, std::uint64_t offset) {
  return read<std::uint32_t, true>(bytes, offset);
}
std::uint64_t be64(Bytes bytes, std::uint64_t offset) {
  return read<std::uint64_t, true>(bytes, offset);
}

std::string c_string(Bytes bytes, std::uint64_t offset) {
  std::string text;
  for (;; ++offset) {
    if (offset >= bytes.size()) throw Malformed("a name runs past its end");
    const auto c = bytes[static_cast<std::size_t>(offset)];
    if (c == 0) return text;
    text.push_back(static_cast<char>(c));
  }
}

std::string fixed_string(Bytes bytes, std::uint64_t offset, std::size_t size) {
  const auto field = sub(bytes, offset, size, "a name");
  std::string text;
  for (const auto c : field) {
    // A name that fills the whole field has no NUL, so the end of the field ends it too.
    if (c == 0) break;
    text.push_back(static_cast<char>(c));
  }
  return text;
}

void Cursor::skip(std::uint64_t n) {
  // Called only for its range test, which must come before the offset moves.
  sub(bytes_, offset_, n, "a table");
  offset_ += n;
}

std::uint8_t Cursor::u8() {
  return take(macho::u8, 1);
}
std::uint16_t Cursor::le16() {
  return take(macho::le16, 2);
}
std::uint32_t Cursor::le32() {
  return take(macho::le32, 4);
}
std::uint64_t Cursor::le64() {
  return take(macho::le64, 8);
}

std::uint64_t Cursor::uleb128() {
  std::uint64_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    // Shifting a 64-bit value by 64 or more is undefined, so an eleventh byte is refused before it
    // is read.
    if (shift >= 64) throw Malformed("a ULEB128 number is too long");
    const auto byte = u8();
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
}

std::int64_t Cursor::sleb128() {
  std::uint64_t value = 0;
  unsigned shift = 0;
  std::uint8_t byte = 0;
  do {
    if (shift >= 64) throw Malformed("an SLEB128 number is too long");
    byte = u8();
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    shift += 7;
  } while ((byte & 0x80) != 0);
  // Bit 0x40 of the last byte is the sign: the single byte 0x7f gives 0x7f with shift 7, and
  // filling the bits from 7 up makes it -1. After ten bytes shift is 70 and there is nothing left
  // to fill.
  if (shift < 64 && (byte & 0x40) != 0) value |= ~std::uint64_t{0} << shift;
  return static_cast<std::int64_t>(value);
}

}  // namespace macho
