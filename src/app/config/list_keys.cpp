// Prints every configuration key the loader reads, one a line
// ("App.Addr", ..., "ReCacheInterval"). The documentation check compares the
// keys of the manual page's source with this list.
#include <cstdio>

#include "app/config/config.h"

int main() {
  for (const std::string& key : vantor::config::KeyNames()) std::printf("%s\n", key.c_str());
  return 0;
}
