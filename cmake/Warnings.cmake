# Warnings as errors for the project's own targets (not for the headers of libraries).
function(qb_project_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
                                           -Wimplicit-fallthrough -Werror)
  # GCC 12 reports std::string concatenation at -O2 as overlapping memcpy (GCC bug 105329).
  # In a batch (CMAKE_UNITY_BUILD) each source is an included file, and GCC takes a class of a
  # source whose member's type is in an anonymous namespace for one in a header.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-restrict
                                             $<$<BOOL:${CMAKE_UNITY_BUILD}>:-Wno-subobject-linkage>)
  endif()
  # Under ThreadSanitizer GCC warns inside Asio's inlined headers (fences it cannot
  # instrument, null checks it can no longer prove): library code, not ours.
  if(QB_SANITIZE STREQUAL "thread")
    target_compile_options(${target} PRIVATE -Wno-tsan -Wno-null-dereference)
  endif()
endfunction()
