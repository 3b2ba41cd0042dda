/*
 * Judges a built macOS program and gathers what passed and what failed in one Report.
 * check_program splits the universal file into slices, parses each into an Image and runs the
 * methods of SliceChecks on it, which share that image, the report and the architecture name put
 * before each message. Malformed thrown by the parsing calls is caught here and becomes a failure,
 * and checking goes on where it still can, so that one run reports many problems. Patterns in the
 * form read_patterns yields select, through glob_match, the functions whose unwind data must lead
 * to a catch clause.
 */
#include "checks.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "code_signature.hpp"
#include "macho_file.hpp"
#include "unwind.hpp"

namespace macho {

namespace {

// The newest minimum macOS version the program may ask for: what Zig 0.11's libc++ supports.
constexpr std::uint32_t MINIMUM_MACOS = 0x000b0000;  // 11.0

std::string hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string demangle(const std::string& symbol) {
  // Mach-O symbols carry a leading underscore before the C++ mangling.
  const std::string name = symbol.starts_with("_") ? symbol.substr(1) : symbol;
  int status = 0;
  // __cxa_demangle returns memory from malloc, so it is released with free, not delete. A name
  // that does not demangle, such as that of a C function, comes back as it is, without the
  // underscore.
  std::unique_ptr<char, decltype(&std::free)> text(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && text ? std::string(text.get()) : name;
}

bool system_path(const std::string& path) {
  // The trailing slashes matter: /usr/libfoo/x.dylib is not a system path. Paths relative to the
  // program, such as those starting with @rpath, fail as well.
  return path.starts_with("/usr/lib/") || path.starts_with("/System/");
}

// Holds references to the image and the report, so both must outlive it. Each check records its
// failures as it finds them and adds its one passing line only if it found none.
class SliceChecks {
 public:
  SliceChecks(std::string arch, const Image& image, Report& report)
      : arch_(std::move(arch)), image_(image), report_(report) {}

  void header(std::uint32_t expected_cputype) {
    bool ok = expect(image_.cputype == expected_cputype,
                     "the slice's CPU type differs from its entry in the universal header");
    // With &= each expect still runs after an earlier one has failed, so every broken condition is
    // reported; && would stop at the first.
    ok &= expect(image_.filetype == MH_EXECUTE,
                 "not an executable (file type " + std::to_string(image_.filetype) + ")");
    ok &= expect((image_.flags & MH_PIE) != 0, "not position-independent (MH_PIE is not set)");
    ok &= expect(image_.has_main, "no entry point (LC_MAIN)");
    if (ok) pass("a position-independent executable");
  }

  void minimum_version() {
    // Exactly one is required, since front() below needs an element and a second one would leave
    // it open which applies.
    if (image_.build_versions.size() != 1) {
      fail(image_.build_versions.empty() ? "no LC_BUILD_VERSION"
                                         : "more than one LC_BUILD_VERSION");
      return;
    }
    const auto& v = image_.build_versions.front();
    bool ok = expect(v.platform == PLATFORM_MACOS,
                     "built for platform " + std::to_string(v.platform) + ", not macOS");
    // Versions are packed with the major number in the upper 16 bits and the minor in the next 8,
    // so comparing integers orders them: 10.15 is 0x000a0f00 and passes, 11.1 is 0x000b0100 and
    // does not.
    ok &= expect(v.minos <= MINIMUM_MACOS, "needs macOS " + version_text(v.minos) + ", more than " +
                                               version_text(MINIMUM_MACOS));
    ok &= expect(image_.version_min.empty(), "an LC_VERSION_MIN_MACOSX beside LC_BUILD_VERSION");
    if (ok)
      pass("runs on macOS " + version_text(v.minos) + " and later (SDK " + version_text(v.sdk) +
           ")");
  }

  void libraries() {
    bool ok = true;
    for (const auto& path : image_.libraries)
      ok &= expect(system_path(path), "loads " + path + ", outside /usr/lib and /System");
    for (const auto& path : image_.rpaths)
      ok &= expect(system_path(path), "searches " + path + " for libraries (LC_RPATH)");
    std::set<std::string> names(image_.libraries.begin(), image_.libraries.end());
    ok &= expect(names.contains("/usr/lib/libSystem.B.dylib"),
                 "does not load /usr/lib/libSystem.B.dylib");
    if (!ok) return;
    std::string list;
    for (const auto& path : image_.libraries)
      list += (list.empty() ? "" : ", ") + path;
    pass("loads only " + list);
  }

  void code_signature(bool required) {
    // An unsigned slice that needs no signature adds neither a pass nor a failure.
    if (!image_.code_signature) {
      if (required)
        fail("no code signature (LC_CODE_SIGNATURE): Apple silicon kills such a program");
      return;
    }
    std::vector<CodeDirectory> directories;
    try {
      directories = code_directories(image_);
    } catch (const Malformed& e) {
      fail(std::string("the code signature does not parse: ") + e.what());
      return;
    }
    if (directories.empty()) {
      fail("the code signature has no CodeDirectory");
      return;
    }
    bool ok = true;
    std::string summary;
    for (const auto& d : directories) {
      // A directory with another hash type fails without a look at its pages; the remaining
      // directories are still checked.
      if (!expect(d.hash_type == CS_HASHTYPE_SHA256, "a CodeDirectory hashes with type " +
                                                         std::to_string(d.hash_type) +
                                                         ", not SHA-256")) {
        ok = false;
        continue;
      }
      // The signature cannot hash itself, so the hashed range must end exactly where the signature
      // begins: a smaller limit would leave bytes uncovered.
      ok &= expect(d.code_limit == image_.signature_offset,
                   "the code signature covers " + std::to_string(d.code_limit) +
                       " bytes, not the " + std::to_string(image_.signature_offset) + " before it");
      PageCheck pages;
      try {
        pages = check_pages(image_, d);
      } catch (const Malformed& e) {
        fail(std::string("the code signature's pages do not parse: ") + e.what());
        ok = false;
        continue;
      }
      ok &= expect(pages.pages == pages.pages_needed,
                   "the code signature lists " + std::to_string(pages.pages) + " page hashes for " +
                       std::to_string(pages.pages_needed) + " pages");
      for (const auto page : pages.mismatched) {
        fail("page " + std::to_string(page) + " of " + std::to_string(pages.pages) +
             " does not match its hash in the code signature");
        ok = false;
      }
      // Each directory overwrites this, so the passing line describes the last one. The page size
      // is a power of two: a shift of 12 gives 4096 bytes.
      summary = std::to_string(pages.pages) + " pages of " + std::to_string(1u << d.page_shift) +
                " bytes match their SHA-256 hashes (identifier " + d.identifier + ")";
    }
    if (ok) pass("signed: " + summary);
  }

  void catching_functions(const std::vector<std::string>& patterns) {
    const auto* table = image_.section("__TEXT", "__gcc_except_tab");
    std::map<std::uint64_t, std::string> functions;  // the symbol table may name one twice
    // Keyed by address, so a function is looked at once per pattern; emplace keeps the first name
    // met for an address.
    for (const auto& symbol : image_.functions)
      functions.emplace(symbol.address, demangle(symbol.name));
    bool ok = true;
    std::size_t checked = 0;
    std::set<LsdaSource> sources;
    for (const auto& pattern : patterns) {
      std::size_t matched = 0;
      for (const auto& [address, name] : functions) {
        if (!glob_match(pattern, name)) continue;
        ++matched;
        ++checked;
        const auto source = reaches_catch(address, name, table);
        // reaches_catch has already recorded why it failed, so only the overall result changes
        // here.
        if (source == LsdaSource::none) {
          ok = false;
        } else {
          sources.insert(source);
        }
      }
      // A pattern without a match is a failure; otherwise renaming a function would silently end
      // its check.
      ok &= expect(matched > 0, "no function matching " + pattern);
    }
    if (!ok) return;
    std::string how;
    if (sources.contains(LsdaSource::compact_index)) how = "compact-unwind LSDA descriptors";
    if (sources.contains(LsdaSource::eh_frame))
      how += std::string(how.empty() ? "" : " and ") + "__eh_frame FDEs";
    pass(std::to_string(checked) +
         " functions that catch reach a catch clause in __gcc_except_tab, through " + how);
  }

 private:
  // Whether the function's unwind entry leads to an LSDA with a catch clause; how it got there.
  LsdaSource reaches_catch(std::uint64_t address, const std::string& name, const Section* table) {
    // Reports the reason and returns none, so that each early return below does both in one
    // statement.
    const auto fail_for = [&](const std::string& what) {
      fail(name + " (" + hex(address) + ") " + what);
      return LsdaSource::none;
    };
    std::optional<UnwindEntry> entry;
    try {
      entry = unwind_entry(image_, address);
    } catch (const Malformed& e) {
      return fail_for(std::string("has unwind data that does not parse: ") + e.what());
    }
    if (!entry) return fail_for("has no unwind entry");
    // An entry that starts at another address describes another function, and its LSDA would say
    // nothing about this one's catch clauses.
    if (entry->function != address)
      return fail_for("is covered by the unwind entry of " + hex(entry->function));
    if (entry->dwarf_mode && entry->fde_function != address) {
      return fail_for("has an unwind entry whose FDE begins at " + hex(entry->fde_function));
    }
    if (entry->source == LsdaSource::none)
      return fail_for("has an unwind entry that reaches no LSDA");
    // The personality routine is recorded in a different place for each source: the FDE for
    // __eh_frame, the compact entry otherwise. The unwinder reads an LSDA only through that
    // routine, so an LSDA alone catches nothing.
    const bool personality =
        entry->source == LsdaSource::eh_frame ? entry->fde_personality : entry->personality != 0;
    if (!personality) return fail_for("has an LSDA but no personality routine");
    // Must come before read_lsda, which is handed *table: an image without the section has a null
    // table.
    if (table == nullptr || !table->contains(entry->lsda)) {
      return fail_for("has its LSDA at " + hex(entry->lsda) + ", outside __gcc_except_tab");
    }
    try {
      // An LSDA may hold nothing but cleanups, which run destructors and let the exception pass
      // on, so its presence alone does not suffice.
      if (read_lsda(image_, *table, entry->lsda).catch_clauses == 0)
        return fail_for("has an LSDA without a catch clause");
    } catch (const Malformed& e) {
      return fail_for(std::string("has an LSDA that does not parse: ") + e.what());
    }
    return entry->source;
  }

  // Returns the condition so that callers can combine results. The message is built even when the
  // condition holds, so whatever it is made from must be valid in both cases.
  bool expect(bool holds, const std::string& failure) {
    if (!holds) fail(failure);
    return holds;
  }
  void pass(const std::string& what) { report_.passed.push_back(arch_ + ": " + what); }
  void fail(const std::string& what) { report_.failed.push_back(arch_ + ": " + what); }

  std::string arch_;
  const Image& image_;
  Report& report_;
};

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  const auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  if (!text.starts_with(pattern.substr(0, star))) return false;
  const auto rest = pattern.substr(star + 1);
  // Tries each length for the star, from nothing to the whole remaining text. For a*c against
  // abbc, the rest "c" is compared with "bbc", "bc" and then "c", which matches. Further stars are
  // handled by the recursion.
  for (auto from = star; from <= text.size(); ++from) {
    if (glob_match(rest, text.substr(from))) return true;
  }
  return false;
}

std::vector<std::string> read_patterns(std::istream& in) {
  std::vector<std::string> patterns;
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find_first_not_of(" \t");
    // Only a # that comes first on the line makes a comment; a later one belongs to the pattern.
    if (first == std::string::npos || line[first] == '#') continue;
    const auto last = line.find_last_not_of(" \t\r");
    // Spaces inside a pattern stay, as demangled names contain them. For two spaces, foo*, a space
    // and a carriage return, first is 2 and last is 5, which leaves the four characters foo*.
    patterns.push_back(line.substr(first, last - first + 1));
  }
  return patterns;
}

Report check_program(Bytes file, const std::vector<std::string>& catching) {
  Report report;
  std::optional<std::vector<Slice>> slices;
  try {
    slices = fat_slices(file);
  } catch (const Malformed& e) {
    report.failed.push_back(std::string("the universal header does not parse: ") + e.what());
    return report;
  }
  // No value means that the file has no universal header, as opposed to a broken one, which
  // throws.
  if (!slices) {
    report.failed.push_back("not a universal file: it must hold an arm64 and an x86_64 slice");
    return report;
  }
  std::map<std::uint32_t, int> count;
  for (const auto& s : *slices)
    ++count[s.cputype];
  bool ok = true;
  for (const auto cputype : {CPU_TYPE_ARM64, CPU_TYPE_X86_64}) {
    // Indexing adds a zero entry for a missing type; the loop after this one passes over both
    // expected types, so such an entry is not taken for an unexpected slice.
    if (count[cputype] != 1) {
      report.failed.push_back(count[cputype] == 0
                                  ? "no " + arch_name(cputype) + " slice"
                                  : "more than one " + arch_name(cputype) + " slice");
      ok = false;
    }
  }
  for (const auto& [cputype, n] : count) {
    if (cputype != CPU_TYPE_ARM64 && cputype != CPU_TYPE_X86_64) {
      report.failed.push_back("an unexpected slice: " + arch_name(cputype));
      ok = false;
    }
  }
  if (ok) report.passed.push_back("a universal file of an arm64 and an x86_64 slice");

  // Runs even when the set of slices is wrong, so their own problems appear in the same report.
  for (const auto& slice : *slices) {
    const auto arch = arch_name(slice.cputype);
    Image image;
    try {
      image = parse_image(file.subspan(slice.offset, slice.size));
    } catch (const Malformed& e) {
      report.failed.push_back(arch + ": does not parse: " + e.what());
      // Only this slice is given up; the others are still checked.
      continue;
    }
    SliceChecks checks(arch, image, report);
    checks.header(slice.cputype);
    checks.minimum_version();
    checks.libraries();
    // Only the arm64 slice must be signed, but a signature found in any other slice is checked
    // just the same.
    checks.code_signature(slice.cputype == CPU_TYPE_ARM64);
    checks.catching_functions(catching);
  }
  return report;
}

}  // namespace macho
