// Loads arbitrary bytes as a configuration file, as start-up and reload do:
// the YAML reader, the decoder, validation and the warnings. Any outcome is
// fine but a crash, a hang or an error without text.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/warnings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/vantrel-config-fuzz-" + std::to_string(::getpid()) + ".yaml";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::vector<vantrel::ConfigWarning> warnings;
  auto loaded = vantrel::LoadConfig(path, &warnings);
  if (!loaded.ok() && loaded.error().message().empty()) std::abort();
  return 0;
}
