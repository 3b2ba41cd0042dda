/*
 * Reads the CodeDirectories out of a slice's embedded signature and recomputes the page hashes
 * they list. code_directories walks the SuperBlob's index, checks each directory and copies its
 * header fields out, with the offset counted from the slice's start. check_pages takes one of
 * these together with the same image and uses the copied fields to find both the listed hashes and
 * the code they cover. The signature's integers are big-endian, unlike those of the load commands
 * that point to it.
 */
#include "code_signature.hpp"

#include <algorithm>

#include "sha256.hpp"

namespace macho {

namespace {

constexpr std::uint32_t CSMAGIC_EMBEDDED_SIGNATURE = 0xfade0cc0;
constexpr std::uint32_t CSMAGIC_CODEDIRECTORY = 0xfade0c02;
constexpr std::uint32_t CSSLOT_CODEDIRECTORY = 0;
constexpr std::uint32_t CSSLOT_ALTERNATE_CODEDIRECTORIES = 0x1000;
constexpr std::uint32_t CS_EARLIEST_VERSION = 0x20001;

}  // namespace

std::vector<CodeDirectory> code_directories(const Image& image) {
  const auto blob =
      sub(image.bytes, image.signature_offset, image.signature_size, "the code signature");
  if (be32(blob, 0) != CSMAGIC_EMBEDDED_SIGNATURE)
    throw Malformed("the code signature is no SuperBlob");
  if (be32(blob, 4) > blob.size()) throw Malformed("the code signature's length exceeds its space");
  const auto count = be32(blob, 8);
  std::vector<CodeDirectory> directories;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The index follows a 12-byte header, 8 bytes an entry: entry 1 has its type at 20 and its
    // offset at 24.
    const auto type = be32(blob, 12 + std::uint64_t{i} * 8);
    const auto offset = be32(blob, 16 + std::uint64_t{i} * 8);
    // Alternates may fill slots 0x1000 to 0x1004. Other slots hold other kinds of blob and are
    // passed over.
    if (type != CSSLOT_CODEDIRECTORY &&
        (type < CSSLOT_ALTERNATE_CODEDIRECTORIES || type >= CSSLOT_ALTERNATE_CODEDIRECTORIES + 5))
      continue;
    if (be32(blob, offset) != CSMAGIC_CODEDIRECTORY)
      throw Malformed("a CodeDirectory slot holds no CodeDirectory");
    const auto cd = sub(blob, offset, be32(blob, offset + 4), "a CodeDirectory");
    CodeDirectory d;
    d.offset = image.signature_offset + std::uint64_t{offset};
    d.version = be32(cd, 8);
    d.hash_offset = be32(cd, 16);
    d.code_slots = be32(cd, 28);
    d.code_limit = be32(cd, 32);
    d.hash_size = u8(cd, 36);
    d.hash_type = u8(cd, 37);
    d.page_shift = u8(cd, 39);
    d.identifier = c_string(cd, be32(cd, 20));
    if (d.page_shift >= 32) throw Malformed("a CodeDirectory's page size is out of range");
    // Called only for its bounds check: a list of hashes that runs past the directory throws here.
    sub(cd, d.hash_offset, std::uint64_t{d.code_slots} * d.hash_size,
        "a CodeDirectory's page hashes");
    if (d.version < CS_EARLIEST_VERSION) throw Malformed("a CodeDirectory of an unknown version");
    directories.push_back(std::move(d));
  }
  return directories;
}

PageCheck check_pages(const Image& image, const CodeDirectory& directory) {
  const auto cd =
      sub(image.bytes, directory.offset,
          directory.hash_offset + std::uint64_t{directory.code_slots} * directory.hash_size,
          "a CodeDirectory");
  const auto code = sub(image.bytes, 0, directory.code_limit, "the signed code");
  // A shift of 12 gives pages of 4096 bytes; 0 means one page for all the code, at least 1 so that
  // the division below never divides by zero.
  const std::uint64_t page = directory.page_shift == 0 ? std::max<std::uint64_t>(code.size(), 1)
                                                       : std::uint64_t{1} << directory.page_shift;
  PageCheck result;
  result.pages = directory.code_slots;
  // Rounds up: 10000 bytes in pages of 4096 need (10000 + 4095) / 4096 = 3.
  result.pages_needed = static_cast<std::uint32_t>((code.size() + page - 1) / page);
  for (std::uint32_t i = 0; i < directory.code_slots; ++i) {
    const auto start = std::uint64_t{i} * page;
    const auto listed = sub(cd, directory.hash_offset + std::uint64_t{i} * directory.hash_size,
                            directory.hash_size, "a page hash");
    bool same = false;
    // A slot that starts at or past the code's end has nothing to hash and counts as mismatched.
    if (start < code.size()) {
      const auto digest =
          sha256(code.subspan(start, std::min<std::uint64_t>(page, code.size() - start)));
      // A listed hash shorter than the digest is compared with its first bytes; a longer one fails
      // before std::equal could read past the digest.
      same = directory.hash_size <= digest.size() &&
             std::equal(listed.begin(), listed.end(), digest.begin());
    }
    if (!same) result.mismatched.push_back(i);
  }
  return result;
}

}  // namespace macho
