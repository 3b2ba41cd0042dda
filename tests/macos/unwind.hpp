// How macOS's unwinder finds a function's exception handlers, read the same way: the function's
// entry in __TEXT,__unwind_info (the compact unwind table); for an entry in DWARF mode, the FDE
// in __eh_frame that it names. The LSDA, the function's call-site table in __gcc_except_tab
// that says which calls have a handler, is named either by the compact table's LSDA index or
// by that FDE. A function without an entry, or whose entry reaches no LSDA, cannot catch: an
// exception thrown through it ends the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "macho_file.hpp"

namespace macho {

enum class LsdaSource { none, compact_index, eh_frame };

struct UnwindEntry {
  std::uint64_t function = 0;  // where the entry starts
  std::uint32_t encoding = 0;
  bool dwarf_mode = false;
  std::uint32_t personality = 0;  // 1-based, in the compact table's personality array; 0 none
  LsdaSource source = LsdaSource::none;
  std::uint64_t lsda = 0;        // its address, when source is not none
  std::uint64_t lsda_field = 0;  // where the pointer to it is, in the slice
  // In DWARF mode, what the FDE says: the first address it covers and whether its CIE names
  // a personality routine.
  std::uint64_t fde_function = 0;
  bool fde_personality = false;
};

// The compact-unwind entry that covers `address`; nullopt when none does. Throws Malformed.
std::optional<UnwindEntry> unwind_entry(const Image& image, std::uint64_t address);

struct Lsda {
  std::size_t call_sites = 0;
  std::size_t catch_clauses = 0;  // action records with a type filter: catch (T) and catch (...)
  // Where each of those type filters is in the slice, and its length.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> catch_filters;
};

// The LSDA at `address`, which lies in `table` (__gcc_except_tab). Throws Malformed.
Lsda read_lsda(const Image& image, const Section& table, std::uint64_t address);

}  // namespace macho
