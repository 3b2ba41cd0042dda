#include "plugin/quellbox_plugin.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main() {
#if defined(__GLIBC__)
  // One heap for all threads: handler threads would otherwise each get an arena of their own,
  // which costs resident memory for nothing at this plugin's rate of allocation. (glibc's
  // setting: the allocators of macOS and Windows have none like it.)
  mallopt(M_ARENA_MAX, 1);
#endif
  return quellbox::QuellBoxPlugin().main();
}
