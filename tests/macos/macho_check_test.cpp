// macho-check against the real universal program (QB_MACOS_PROGRAM, as scripts/test-macos.sh
// sets it): it passes as built, and each check fails on a copy corrupted as a broken build or
// a damaged download would be.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "checks.hpp"
#include "code_signature.hpp"
#include "macho_file.hpp"
#include "sha256.hpp"
#include "unwind.hpp"

namespace macho {
namespace {

using testing::HasSubstr;
using File = std::vector<std::uint8_t>;

// A file that cannot be opened yields no bytes rather than an error, so callers must check for an
// empty result.
std::vector<std::uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Read once and then shared by the tests, so it is handed out const and a test that corrupts it
// works on a copy. It is empty when the variable is unset or its file cannot be read.
const File& program() {
  static const File bytes = [] {
    const char* path = std::getenv("QB_MACOS_PROGRAM");
    return path != nullptr ? read_file(path) : File{};
  }();
  return bytes;
}

// The patterns come from the list file whose path the build puts in QB_CATCHING_FUNCTIONS, and are
// read once for all tests.
const std::vector<std::string>& catching() {
  static const std::vector<std::string> patterns = [] {
    std::ifstream in(QB_CATCHING_FUNCTIONS);
    return read_patterns(in);
  }();
  return patterns;
}

// Joins a report into one text so that a substring can be sought in all its lines at once. Each
// line keeps its newline, so an expected text ending in "\n" also pins where the line ends; an
// empty report gives "".
std::string all(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines)
    text += line + "\n";
  return text;
}

// Overwrites four bytes in place, low byte first, as the Mach-O headers and load commands store
// them: 0x000c0000 becomes 00 00 0c 00. Nothing checks the range, so at + 3 must lie within the
// file.
void put_le32(File& f, std::uint64_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The same, high byte first, for the fat header and the code signature: 4096 becomes 00 00 10 00.
void put_be32(File& f, std::uint64_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    f[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Needs a file that is still universal, because the result of fat_slices is dereferenced
// unchecked. The slice is returned by value since the list it comes from ends with this call.
Slice slice_of(const File& f, std::uint32_t cputype) {
  const auto slices = fat_slices(f);
  for (const auto& s : *slices) {
    if (s.cputype == cputype) return s;
  }
  throw std::runtime_error("no such slice");
}

// The slice's parsed image, and where it starts in the file.
struct Located {
  Slice slice;
  Image image;
};
// parse_image gets the slice's bytes alone, so offsets in the image count from the slice's start.
// Whoever writes to the file must add slice.offset to them.
Located locate(const File& f, std::uint32_t cputype) {
  const auto slice = slice_of(f, cputype);
  return {slice, parse_image(Bytes(f).subspan(slice.offset, slice.size))};
}

// Finds the first command of that type. The reference points into the image, so the image must
// outlive it; callers keep their Located in a named variable for this.
const LoadCommand& command(const Image& image, std::uint32_t cmd) {
  for (const auto& c : image.commands) {
    if (c.cmd == cmd) return c;
  }
  throw std::runtime_error("no such load command");
}

// The first function whose demangled name matches the first pattern of the list (the handler
// wrapper of the Touch Portal client), and its unwind entry.
struct Catcher {
  std::uint64_t address;
  UnwindEntry entry;
};
// Matching the end of the mangled name leaves out whatever prefix the symbol carries. The function
// must have an unwind entry, as the result is dereferenced unchecked: call this before an edit
// that removes the entry.
Catcher first_catcher(const Located& at) {
  for (const auto& symbol : at.image.functions) {
    // Mangled: the test needs no demangler to find host::TPClient::Impl::dispatch(Event).
    if (symbol.name.ends_with("N4host8TPClient4Impl8dispatchENS_5EventE")) {
      return {symbol.address, *unwind_entry(at.image, symbol.address)};
    }
  }
  throw std::runtime_error("no handler wrapper");
}

// Renames the first library the slice loads, within the space its load command already has, so no
// later command moves.
void replace_library(File& f, std::uint32_t cputype, const std::string& path) {
  constexpr std::uint32_t LC_LOAD_DYLIB = 0xc;
  const auto at = locate(f, cputype);
  const auto& dylib = command(at.image, LC_LOAD_DYLIB);
  // The field 8 bytes into the command holds the name's offset, counted from the command's start.
  const auto name = le32(at.image.bytes, dylib.offset + 8);
  // Strictly less, so that a terminating NUL remains: with the name at 24 in a 56-byte command, at
  // most 31 bytes fit. A failed ASSERT leaves only this helper, with the file unchanged.
  ASSERT_LT(name + path.size(), dylib.size) << "the new name must fit the command";
  // Clears the whole old name first, or the end of a longer one would remain behind the new one.
  std::memset(&f[at.slice.offset + dylib.offset + name], 0, dylib.size - name);
  std::memcpy(&f[at.slice.offset + dylib.offset + name], path.data(), path.size());
}

// Writes the platform and the minimum version, which lie 8 and 12 bytes into the build-version
// command. The version is packed as major in the upper 16 bits, then minor and patch in a byte
// each: 0x000b0700 is 11.7.
void set_minimum(File& f, std::uint32_t cputype, std::uint32_t platform, std::uint32_t minos) {
  constexpr std::uint32_t LC_BUILD_VERSION = 0x32;
  const auto at = locate(f, cputype);
  const auto& build = command(at.image, LC_BUILD_VERSION);
  put_le32(f, at.slice.offset + build.offset + 8, platform);
  put_le32(f, at.slice.offset + build.offset + 12, minos);
}

// The arm64 slice's primary CodeDirectory, as an offset in the file.
std::uint64_t code_directory(const File& f) {
  const auto at = locate(f, CPU_TYPE_ARM64);
  return at.slice.offset + code_directories(at.image).front().offset;
}

// Takes the slice out of the fat header only; its bytes stay in the file, unlisted. The last
// 20-byte entry is copied over the one to go and the count at offset 4 falls by one. With two
// slices, dropping the first puts the second's entry in its place and leaves a count of 1.
void drop_slice(File& f, std::uint32_t cputype) {
  const auto slices = *fat_slices(f);
  const auto gone = slice_of(f, cputype);
  const auto& last = slices.back();
  std::memcpy(&f[gone.entry_offset], &f[last.entry_offset], 20);
  put_be32(f, 4, static_cast<std::uint32_t>(slices.size() - 1));
}

void zero_lsda_pointer(File& f, std::uint32_t cputype) {
  const auto at = locate(f, cputype);
  const auto catcher = first_catcher(at);
  // The pointer in an FDE takes 8 bytes, the one in a compact-unwind descriptor 4. Clearing 8
  // bytes in the descriptor table would also damage what follows the field.
  const std::size_t size = catcher.entry.source == LsdaSource::eh_frame ? 8 : 4;
  // Zero means different things in the two places: in the FDE there is then no LSDA, while in the
  // descriptor it is an offset to the image's start, which lies outside __gcc_except_tab. Hence
  // the two different failures expected below.
  std::memset(&f[at.slice.offset + catcher.entry.lsda_field], 0, size);
}

// One row of the corruption table. Failures beyond the listed ones are allowed, since an edit to
// signed arm64 bytes also breaks a page hash.
struct Corruption {
  const char* what;
  std::function<void(File&)> corrupt;
  std::vector<std::string> failures;  // each must be among the report's
};

TEST(MachoCheck, ThePackagedProgramPasses) {
  ASSERT_FALSE(program().empty()) << "QB_MACOS_PROGRAM must name the universal program";
  ASSERT_FALSE(catching().empty());
  const auto report = check_program(program(), catching());
  // Compared with "" rather than tested for emptiness, so that a failing run prints the failures
  // themselves.
  EXPECT_EQ(all(report.failed), "");
  const auto passed = all(report.passed);
  for (const auto* arch : {"arm64", "x86_64"}) {
    EXPECT_THAT(passed, HasSubstr(std::string(arch) + ": a position-independent executable"));
    EXPECT_THAT(passed, HasSubstr(std::string(arch) + ": runs on macOS 11.0 and later"));
    // The newline at the end matters: a second library named after this one on the line would make
    // the match fail.
    EXPECT_THAT(passed, HasSubstr(std::string(arch) + ": loads only /usr/lib/libSystem.B.dylib\n"));
  }
  EXPECT_THAT(passed, HasSubstr("arm64: signed: "));
  // As Zig 0.11 writes them: on arm64 the LSDA in the FDE of a DWARF-mode entry, on x86_64 in
  // the compact table's LSDA descriptors.
  EXPECT_THAT(passed,
              HasSubstr("reach a catch clause in __gcc_except_tab, through __eh_frame FDEs"));
  EXPECT_THAT(
      passed,
      HasSubstr(
          "reach a catch clause in __gcc_except_tab, through compact-unwind LSDA descriptors"));
}

TEST(MachoCheck, EachCheckFailsOnACorruptedCopy) {
  ASSERT_FALSE(program().empty()) << "QB_MACOS_PROGRAM must name the universal program";
  const std::vector<Corruption> cases = {
      {"a byte flipped in the arm64 code",
       [](File& f) {
         const auto at = locate(f, CPU_TYPE_ARM64);
         const auto* text = at.image.section("__TEXT", "__text");
         // One bit in the middle of the code is enough to change the SHA-256 of its page.
         f[at.slice.offset + text->file_offset + text->size / 2] ^= 0x01;
       },
       {"does not match its hash in the code signature"}},
      {"the last signed byte of the arm64 slice flipped (its last, partial page)",
       [](File& f) {
         const auto at = locate(f, CPU_TYPE_ARM64);
         f[at.slice.offset + at.image.signature_offset - 1] ^= 0x80;
       },
       {"does not match its hash in the code signature"}},
      {"a page hash of the signature changed",
       [](File& f) {
         const auto cd = code_directory(f);
         // The field at 16 is the offset of the hash list, which begins with page 0's hash.
         // Changing a byte within that hash leaves the page intact and the list wrong, so page 0
         // is the one reported.
         f[cd + be32(f, cd + 16) + 5] ^= 0x01;
       },
       {"arm64: page 0 of"}},
      {"a signature that stops a page short",
       [](File& f) {
         const auto cd = code_directory(f);
         // The field at 32 is the code limit, the number of bytes the signature covers.
         put_be32(f, cd + 32, be32(f, cd + 32) - 4096);
       },
       {"arm64: the code signature covers"}},
      {"a signature hashed with SHA-1",
       [](File& f) { f[code_directory(f) + 37] = 1; },
       {"arm64: a CodeDirectory hashes with type 1, not SHA-256"}},
      {"the arm64 slice without its signature",
       [](File& f) {
         const auto at = locate(f, CPU_TYPE_ARM64);
         // Overwrites the type of the load command and leaves its size, so the commands after it
         // are still found but none announces a signature.
         put_le32(f, at.slice.offset + at.image.code_signature->offset, 0x7fff);
       },
       {"arm64: no code signature"}},
      {"the arm64 slice left out",
       [](File& f) { drop_slice(f, CPU_TYPE_ARM64); },
       {"no arm64 slice"}},
      {"the x86_64 slice left out",
       [](File& f) { drop_slice(f, CPU_TYPE_X86_64); },
       {"no x86_64 slice"}},
      {"the arm64 slice alone, not universal",
       [](File& f) {
         const auto s = slice_of(f, CPU_TYPE_ARM64);
         // The new File is complete before it is assigned, so building it from iterators into f
         // itself works.
         f = File(f.begin() + static_cast<long>(s.offset),
                  f.begin() + static_cast<long>(s.offset + s.size));
       },
       {"not a universal file"}},
      {"libSystem through @rpath",
       [](File& f) { replace_library(f, CPU_TYPE_X86_64, "@rpath/libSystem.B.dylib"); },
       {"x86_64: loads @rpath/libSystem.B.dylib, outside /usr/lib and /System",
        "x86_64: does not load /usr/lib/libSystem.B.dylib"}},
      {"a Homebrew library",
       [](File& f) { replace_library(f, CPU_TYPE_ARM64, "/opt/homebrew/lib/libfmt.dylib"); },
       {"arm64: loads /opt/homebrew/lib/libfmt.dylib, outside /usr/lib and /System"}},
      {"a minimum of macOS 12.0",
       [](File& f) { set_minimum(f, CPU_TYPE_ARM64, PLATFORM_MACOS, 0x000c0000); },
       {"arm64: needs macOS 12.0, more than 11.0"}},
      {"Zig's minimum when the target names no version, 11.7",
       [](File& f) { set_minimum(f, CPU_TYPE_X86_64, PLATFORM_MACOS, 0x000b0700); },
       {"x86_64: needs macOS 11.7, more than 11.0"}},
      {"built for iOS",
       [](File& f) { set_minimum(f, CPU_TYPE_X86_64, 2, 0x000b0000); },
       {"x86_64: built for platform 2, not macOS"}},
      {"not position-independent",
       [](File& f) {
         const auto s = slice_of(f, CPU_TYPE_X86_64);
         // The header's flags are at offset 24; only the MH_PIE bit is cleared and the others stay
         // as they were.
         put_le32(f, s.offset + 24, le32(f, s.offset + 24) & ~MH_PIE);
       },
       {"x86_64: not position-independent"}},
      {"no compact unwind table entries, as Zig wrote before 0.11",
       [](File& f) {
         for (const auto cputype : {CPU_TYPE_ARM64, CPU_TYPE_X86_64}) {
           const auto at = locate(f, cputype);
           // The field 24 bytes into __unwind_info counts its first-level index entries. With a
           // count of 0 no function can be looked up, though the entries are still there.
           put_le32(f,
                    at.slice.offset + at.image.section("__TEXT", "__unwind_info")->file_offset + 24,
                    0);
         }
       },
       {"arm64: host::TPClient::Impl::dispatch(", "has no unwind entry",
        "x86_64: host::TPClient::Impl::dispatch("}},
      {"the arm64 FDE without its LSDA",
       [](File& f) { zero_lsda_pointer(f, CPU_TYPE_ARM64); },
       {"arm64: host::TPClient::Impl::dispatch(", "has an unwind entry that reaches no LSDA"}},
      {"the x86_64 LSDA descriptor pointing outside __gcc_except_tab",
       [](File& f) { zero_lsda_pointer(f, CPU_TYPE_X86_64); },
       {"x86_64: host::TPClient::Impl::dispatch(", ", outside __gcc_except_tab"}},
      {"the catch clauses of the handler wrapper made cleanups",
       [](File& f) {
         // A positive type filter in an action record means a catch clause and zero means a
         // cleanup, so zeroing each filter leaves the LSDA readable but with nothing that catches.
         for (const auto cputype : {CPU_TYPE_ARM64, CPU_TYPE_X86_64}) {
           const auto at = locate(f, cputype);
           const auto catcher = first_catcher(at);
           const auto lsda = read_lsda(at.image, *at.image.section("__TEXT", "__gcc_except_tab"),
                                       catcher.entry.lsda);
           // An SLEB128 zero of the same length, so the records after it stay in place.
           for (const auto& [offset, length] : lsda.catch_filters) {
             // Every byte but the last carries the continuation bit with no value bits: one byte
             // becomes 00, two become 80 00, three 80 80 00.
             for (std::uint64_t i = 0; i < length; ++i)
               f[at.slice.offset + offset + i] = i + 1 < length ? 0x80 : 0x00;
           }
         }
       },
       {"arm64: host::TPClient::Impl::dispatch(", "has an LSDA without a catch clause",
        "x86_64: host::TPClient::Impl::dispatch("}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case keeps one corruption from showing up in the next.
    auto copy = program();
    c.corrupt(copy);
    const auto failed = all(check_program(copy, catching()).failed);
    for (const auto& failure : c.failures)
      EXPECT_THAT(failed, HasSubstr(failure));
  }
}

// A function that catches nothing: an override, which the linker keeps whatever the compiler
// inlines.
TEST(MachoCheck, AFunctionThatDoesNotCatchOrIsMissingFails) {
  // The first pattern names a function that exists, so it must fail for want of a catch clause;
  // the second matches nothing. Both must be reported for each slice, not just for the first one
  // checked.
  const auto failed =
      all(check_program(program(), {"quellbox::QuellBoxPlugin::ToTouchPortal::state_update(*)",
                                    "quellbox::NoSuchFunction()"})
              .failed);
  EXPECT_THAT(failed, HasSubstr("arm64: quellbox::QuellBoxPlugin::ToTouchPortal::state_update("));
  EXPECT_THAT(failed, HasSubstr("x86_64: quellbox::QuellBoxPlugin::ToTouchPortal::state_update("));
  EXPECT_THAT(failed, HasSubstr("arm64: no function matching quellbox::NoSuchFunction()"));
  EXPECT_THAT(failed, HasSubstr("x86_64: no function matching quellbox::NoSuchFunction()"));
}

TEST(MachoCheck, Sha256MatchesTheStandardVectors) {
  const auto hex = [](const Sha256& d) {
    std::string text;
    for (const auto b : d) {
      constexpr const char* digits = "0123456789abcdef";
      text += digits[b >> 4];
      text += digits[b & 15];
    }
    return text;
  };
  const auto of = [&](const std::string& s) {
    return hex(sha256(Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())));
  };
  EXPECT_EQ(of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes: the length no longer fits the block of the tail.
  EXPECT_EQ(of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A million bytes are exactly 15625 blocks of 64, so no data is left for the tail and the
  // padding fills a block of its own.
  EXPECT_EQ(of(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(MachoCheck, GlobPatterns) {
  EXPECT_TRUE(glob_match("a::f(*)", "a::f(int, char)"));
  // The two stars take different texts here, "x<a" and "y".
  EXPECT_TRUE(glob_match("*::$_0, *>::operator()()", "x<a::$_0, y>::operator()()"));
  // A pattern must cover the whole text: the star can take "int", but nothing is left to match "
  // const".
  EXPECT_FALSE(glob_match("a::f(*)", "a::f(int) const"));
  EXPECT_FALSE(glob_match("a::f()", "a::f()x"));
}

}  // namespace
}  // namespace macho
