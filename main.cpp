#include "plugin/quellbox_plugin.hpp"

int main() {
  return quellbox::QuellBoxPlugin().main();
}
