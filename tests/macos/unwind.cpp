/*
 * Looks up an address in the image's raw unwind data and follows it to the function's exception
 * table. unwind_entry narrows the address down in two levels, range then function, and takes an
 * LSDA from the compact index; in DWARF mode read_fde then follows the FDE to its CIE, whose
 * encodings say how to read the FDE's pointers. read_lsda takes an LSDA address so found and
 * counts call sites and catch clauses. No state is kept between calls, and data of an unknown form
 * throws Malformed.
 */
#include "unwind.hpp"

#include <string>

namespace macho {

namespace {

constexpr std::uint32_t UNWIND_SECTION_VERSION = 1;
constexpr std::uint32_t UNWIND_SECOND_LEVEL_REGULAR = 2;
constexpr std::uint32_t UNWIND_SECOND_LEVEL_COMPRESSED = 3;
constexpr std::uint32_t UNWIND_MODE_MASK = 0x0f000000;
constexpr std::uint32_t UNWIND_ARM64_MODE_DWARF = 0x03000000;
constexpr std::uint32_t UNWIND_X86_64_MODE_DWARF = 0x04000000;
constexpr std::uint32_t UNWIND_DWARF_SECTION_OFFSET = 0x00ffffff;
constexpr std::uint32_t UNWIND_PERSONALITY_SHIFT = 28;
// Marks an absent value, with no bytes following for it. Test for it before read_encoded, which
// throws on its low nibble, 0x0f.
constexpr std::uint8_t DW_EH_PE_omit = 0xff;
constexpr std::uint8_t DW_EH_PE_pcrel = 0x10;

// A pointer in unwind data, in the encoding `encoding` (DW_EH_PE_*): its raw value, and the
// address of the field, which a pc-relative pointer counts from.
struct Encoded {
  std::uint64_t raw = 0;
  std::uint64_t field = 0;
};

// The low nibble alone gives width and sign; address_of applies the base from the upper bits. So
// 0x1b is a signed 4-byte value (0x0b) counted from its field (0x10).
Encoded read_encoded(Cursor& c, std::uint8_t encoding, std::uint64_t section_address) {
  Encoded e;
  // Taken before the read, since reading moves the cursor past the field.
  e.field = section_address + c.offset();
  switch (encoding & 0x0f) {
    case 0x00:  // an absolute pointer: 8 bytes here
    case 0x04:
    case 0x0c:
      e.raw = c.le64();
      break;
    case 0x01:
      e.raw = c.uleb128();
      break;
    case 0x02:
      e.raw = c.le16();
      break;
    case 0x03:
      e.raw = c.le32();
      break;
    case 0x09:
      e.raw = static_cast<std::uint64_t>(c.sleb128());
      break;
    case 0x0a:
      e.raw = static_cast<std::uint64_t>(
          static_cast<std::int64_t>(static_cast<std::int16_t>(c.le16())));
      break;
    case 0x0b:
      // Sign extension lets address_of step backwards by unsigned wrap-around: 0xfffffff0 becomes
      // -16, so a field at 0x1000 names 0xff0.
      e.raw = static_cast<std::uint64_t>(
          static_cast<std::int64_t>(static_cast<std::int32_t>(c.le32())));
      break;
    default:
      throw Malformed("a pointer of unknown encoding in the unwind data");
  }
  return e;
}

// The address a pointer names; only absolute and pc-relative ones are used on macOS.
std::uint64_t address_of(const Encoded& e, std::uint8_t encoding) {
  switch (encoding & 0x70) {
    case 0:
      return e.raw;
    case DW_EH_PE_pcrel:
      return e.field + e.raw;
    default:
      throw Malformed("a pointer relative to an unknown base in the unwind data");
  }
}

// What is needed from a CIE to read its FDEs. The defaults fit one with no augmentation: 8-byte
// absolute addresses and no LSDA pointer.
struct Cie {
  bool personality = false;
  std::uint8_t fde_encoding = 0;
  std::uint8_t lsda_encoding = DW_EH_PE_omit;
  bool augmented = false;  // 'z': FDEs carry augmentation data
};

Cie read_cie(Bytes eh_frame, std::uint64_t section_address, std::uint64_t offset) {
  Cursor c(eh_frame, offset);
  const auto length = c.le32();
  if (length == 0 || length == 0xffffffff) throw Malformed("an FDE names no usable CIE");
  if (c.le32() != 0) throw Malformed("an FDE's CIE pointer reaches no CIE");
  const auto version = c.u8();
  if (version != 1 && version != 3) throw Malformed("a CIE of unknown version");
  const auto augmentation = c_string(eh_frame, c.offset());
  c.skip(augmentation.size() + 1);
  c.uleb128();  // code alignment
  c.sleb128();  // data alignment
  if (version == 1) {
    c.u8();  // return address register
  } else {
    c.uleb128();
  }
  Cie cie;
  if (augmentation.empty()) return cie;
  if (augmentation[0] != 'z') throw Malformed("a CIE augmentation without 'z'");
  cie.augmented = true;
  c.uleb128();  // augmentation length
  // The data follow in the order of the letters: for "zPLR", the personality's encoding and
  // pointer, the LSDA encoding, then the FDE encoding. Each letter must consume exactly its own
  // bytes, even when the value is not used.
  for (std::size_t i = 1; i < augmentation.size(); ++i) {
    switch (augmentation[i]) {
      case 'P': {
        const auto encoding = c.u8();
        read_encoded(c, encoding, section_address);
        cie.personality = true;
        break;
      }
      case 'L':
        cie.lsda_encoding = c.u8();
        break;
      case 'R':
        cie.fde_encoding = c.u8();
        break;
      case 'S':
      case 'B':
        break;
      default:
        throw Malformed("a CIE augmentation of unknown letter");
    }
  }
  return cie;
}

// Fills the entry's FDE fields and, if the FDE has an LSDA, replaces the LSDA fields; the early
// returns leave those as the compact index set them.
void read_fde(const Image& image, std::uint64_t offset, UnwindEntry& entry) {
  const auto* eh_frame = image.section("__TEXT", "__eh_frame");
  if (eh_frame == nullptr) throw Malformed("a DWARF-mode entry, and no __eh_frame");
  const auto bytes = image.contents(*eh_frame);
  Cursor c(bytes, offset);
  const auto length = c.le32();
  if (length == 0 || length == 0xffffffff) throw Malformed("a DWARF-mode entry names no FDE");
  sub(bytes, offset + 4, length, "an FDE");
  const auto pointer_at = c.offset();
  const auto cie_pointer = c.le32();
  // The field holds the distance back from itself to the CIE: at offset 0x1c, 0x1c means a CIE at
  // 0. Zero marks a CIE, and a value above the field's offset would wrap below the section's
  // start.
  if (cie_pointer == 0 || cie_pointer > pointer_at)
    throw Malformed("a DWARF-mode entry names a CIE, not an FDE");
  const auto cie = read_cie(bytes, eh_frame->address, pointer_at - cie_pointer);
  entry.fde_personality = cie.personality;
  entry.fde_function =
      address_of(read_encoded(c, cie.fde_encoding, eh_frame->address), cie.fde_encoding);
  read_encoded(c, cie.fde_encoding & 0x0f, eh_frame->address);  // the length covered
  if (!cie.augmented) return;
  c.uleb128();  // augmentation length
  if (cie.lsda_encoding == DW_EH_PE_omit) return;
  const auto field = eh_frame->file_offset + c.offset();
  const auto lsda = read_encoded(c, cie.lsda_encoding, eh_frame->address);
  // As the unwinder does: a zero field means no LSDA, whatever the encoding's base.
  if (lsda.raw == 0) return;
  entry.source = LsdaSource::eh_frame;
  entry.lsda = address_of(lsda, cie.lsda_encoding);
  entry.lsda_field = field;
}

}  // namespace

std::optional<UnwindEntry> unwind_entry(const Image& image, std::uint64_t address) {
  const auto* section = image.section("__TEXT", "__unwind_info");
  if (section == nullptr) return std::nullopt;
  const auto b = image.contents(*section);
  if (le32(b, 0) != UNWIND_SECTION_VERSION) throw Malformed("__unwind_info of unknown version");
  const auto common_offset = le32(b, 4);
  const auto common_count = le32(b, 8);
  const auto personality_count = le32(b, 16);
  const auto index_offset = le32(b, 20);
  const auto index_count = le32(b, 24);
  const auto base = image.image_base();
  if (address < base) return std::nullopt;
  const auto offset = address - base;

  // The first level: ranges of functions, the last entry only marking the end.
  constexpr std::uint64_t INDEX_ENTRY = 12;
  sub(b, index_offset, index_count * INDEX_ENTRY, "the unwind index");
  std::optional<std::uint32_t> range;
  // Ranges are half-open, each ending where the next starts. With starts 0x1000, 0x2000 and
  // 0x3000, offset 0x2000 falls in range 1 and 0x3000 in none.
  for (std::uint32_t i = 0; i + 1 < index_count; ++i) {
    const auto at = index_offset + i * INDEX_ENTRY;
    if (le32(b, at) <= offset && offset < le32(b, at + INDEX_ENTRY)) range = i;
  }
  if (!range) return std::nullopt;
  const auto at = index_offset + *range * INDEX_ENTRY;
  const auto range_start = le32(b, at);
  const auto page = le32(b, at + 4);
  if (page == 0) return std::nullopt;

  // The second level: the entries of one page, by function.
  std::optional<std::uint32_t> function;
  std::uint32_t encoding = 0;
  const auto kind = le32(b, page);
  const auto entries = page + std::uint64_t{le16(b, page + 4)};
  const auto count = le16(b, page + 6);
  // Regular entries are 8 bytes: function offset from the image base, then encoding. The last one
  // at or before the offset wins, which relies on ascending order.
  if (kind == UNWIND_SECOND_LEVEL_REGULAR) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto f = le32(b, entries + i * 8);
      if (f <= offset) {
        function = f;
        encoding = le32(b, entries + i * 8 + 4);
      }
    }
  } else if (kind == UNWIND_SECOND_LEVEL_COMPRESSED) {
    const auto page_encodings = page + std::uint64_t{le16(b, page + 8)};
    const auto page_encoding_count = le16(b, page + 10);
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto e = le32(b, entries + i * 4);
      // The top 8 bits are an encoding index, the lower 24 a distance from the range's start, not
      // from the image base. With range_start 0x1000, 0x05000040 is function 0x1040 with index 5.
      const auto f = range_start + (e & 0x00ffffff);
      if (f > offset) continue;
      const auto index = e >> 24;
      function = f;
      // Indexes run through the table shared by the pages first, then through this page's own:
      // with common_count 3, index 5 is page encoding 2.
      if (index < common_count) {
        encoding = le32(b, common_offset + index * 4);
      } else if (index - common_count < page_encoding_count) {
        encoding = le32(b, page_encodings + (index - common_count) * 4);
      } else {
        throw Malformed("a compressed unwind entry names no encoding");
      }
    }
  } else {
    throw Malformed("an unwind page of unknown kind");
  }
  if (!function) return std::nullopt;

  UnwindEntry entry;
  entry.function = base + *function;
  entry.encoding = encoding;
  // Two bits, so 0 to 3: 0x14000000 gives personality 1 and, on x86_64, DWARF mode.
  entry.personality = (encoding >> UNWIND_PERSONALITY_SHIFT) & 3;
  if (entry.personality > personality_count)
    throw Malformed("an unwind entry names a missing personality");
  const auto dwarf =
      image.cputype == CPU_TYPE_ARM64 ? UNWIND_ARM64_MODE_DWARF : UNWIND_X86_64_MODE_DWARF;
  entry.dwarf_mode = (encoding & UNWIND_MODE_MASK) == dwarf;

  // The LSDA index of the range: entries by function, in order.
  const auto lsda_from = le32(b, at + 8);
  // A range's LSDA entries end where the next range's begin, so the end marker's offset is needed
  // for the last range.
  const auto lsda_to = le32(b, at + INDEX_ENTRY + 8);
  if (lsda_to < lsda_from) throw Malformed("the LSDA index runs backwards");
  sub(b, lsda_from, lsda_to - lsda_from, "the LSDA index");
  for (auto i = lsda_from; i + 8 <= lsda_to; i += 8) {
    // Matches the function's start, not the address asked about. Each pair is two offsets from the
    // image base, function then LSDA.
    if (le32(b, i) == *function) {
      entry.source = LsdaSource::compact_index;
      entry.lsda = base + le32(b, i + 4);
      entry.lsda_field = section->file_offset + i + 4;
    }
  }
  // Runs last, so an LSDA named by the FDE replaces one from the compact index.
  if (entry.dwarf_mode) read_fde(image, encoding & UNWIND_DWARF_SECTION_OFFSET, entry);
  return entry;
}

Lsda read_lsda(const Image& image, const Section& table, std::uint64_t address) {
  if (!table.contains(address)) throw Malformed("the LSDA lies outside " + table.name);
  const auto bytes = image.contents(table);
  Cursor c(bytes, address - table.address);
  const auto lpstart = c.u8();
  if (lpstart != DW_EH_PE_omit) read_encoded(c, lpstart, table.address);
  if (c.u8() != DW_EH_PE_omit) c.uleb128();  // the type table's offset
  const auto call_site_encoding = c.u8();
  const auto length = c.uleb128();
  const auto actions = c.offset() + length;
  sub(bytes, c.offset(), length, "an LSDA's call-site table");

  Lsda lsda;
  while (c.offset() < actions) {
    read_encoded(c, call_site_encoding, table.address);  // start
    read_encoded(c, call_site_encoding, table.address);  // length
    read_encoded(c, call_site_encoding, table.address);  // landing pad
    // One more than the record's byte offset in the action table: action 1 is the record at its
    // start.
    const auto action = c.uleb128();
    ++lsda.call_sites;
    if (action == 0) continue;  // no handler, or a cleanup only
    // A chain of action records: a type filter (> 0 a catch clause, 0 a cleanup, < 0 an
    // exception list, throw(...)) and the self-relative offset of the next record.
    auto record = actions + action - 1;
    // The step limit ends a chain that loops back on itself.
    for (int steps = 0; steps < 256; ++steps) {
      Cursor r(bytes, record);
      const auto filter = r.sleb128();
      const auto next_at = r.offset();
      const auto next = r.sleb128();
      if (filter > 0) {
        // Counted for each call site that reaches the record, so call sites sharing an action
        // repeat its filter in catch_filters.
        ++lsda.catch_clauses;
        lsda.catch_filters.emplace_back(table.file_offset + record, next_at - record);
      }
      if (next == 0) break;
      // Relative to the field holding the offset, not to the record, and possibly negative:
      // next_at 0x51 with -3 leads to 0x4e, by unsigned wrap-around.
      record = next_at + static_cast<std::uint64_t>(next);
    }
  }
  if (c.offset() != actions) throw Malformed("an LSDA's call sites overrun their table");
  return lsda;
}

}  // namespace macho
