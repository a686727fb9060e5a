// Writes arbitrary bytes as a state file and loads it through the state-file
// home, with the open-alert decoder (first byte even) or the link-state one
// (odd). Whatever the bytes, the policy holds: content the decoder took stays
// where it was; refused or oversized content is set aside byte for byte and
// the path is free; a save afterwards writes what a second load takes back.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/file.h"
#include "core/state_file.h"
#include "output/open_alerts_file.h"
#include "plugins/linkstates/state.h"

namespace {

constexpr size_t kMaxBytes = 2048;

// In memory where the machine has it: every run syncs files and directories.
const std::string& Dir() {
  static const std::string dir = [] {
    std::string tmpl = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/vt-state-load-fuzz-XXXXXX"
                                                        : "/tmp/vt-state-load-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

// The file form of what `decode` took last, for the save.
struct Owner {
  bool openAlerts = true;
  std::string encoded;
  vantrel::StateFile::Decoder decoder() {
    return [this](std::string_view content) -> vantrel::Error {
      if (openAlerts) {
        auto d = vantrel::DecodeOpenAlerts(content);
        if (d.ok()) encoded = vantrel::EncodeOpenAlerts(*d);
        return d.error();
      }
      auto d = vantrel::DecodeStateFile(content);
      if (d.ok()) encoded = d->has_value() ? vantrel::EncodeStateFile(0, **d) : std::string("null");
      return d.error();
    };
  }
};

std::optional<std::string> Read(const std::string& path) {
  auto r = vantrel::ReadFileBounded(path, kMaxBytes * 2);
  if (!r.ok()) return std::nullopt;
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string path = Dir() + "/state.json";
  const std::string aside = path + ".corrupt";
  std::remove(aside.c_str());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(input.data(), 1, input.size(), f) != input.size() || std::fclose(f) != 0) {
    std::abort();
  }

  Owner owner;
  owner.openAlerts = size == 0 || data[0] % 2 == 0;
  vantrel::StateFile file(path, "fuzz", kMaxBytes, vantrel::Logger::Discard());
  const auto loaded = file.Load(owner.decoder());
  switch (loaded) {
    case vantrel::StateFile::Loaded::kLoaded:
      if (Read(path) != input || Read(aside)) std::abort();
      break;
    case vantrel::StateFile::Loaded::kCorrupt:
      if (Read(path) || Read(aside) != input) std::abort();
      owner.encoded = owner.openAlerts ? vantrel::EncodeOpenAlerts({}) : std::string("null");
      break;
    default:
      std::abort();  // a regular file is never missing or unreadable
  }
  if (file.Save(owner.encoded)) std::abort();

  Owner again;
  again.openAlerts = owner.openAlerts;
  vantrel::StateFile reread(path, "fuzz", kMaxBytes, vantrel::Logger::Discard());
  if (reread.Load(again.decoder()) != vantrel::StateFile::Loaded::kLoaded) std::abort();
  if (again.encoded != owner.encoded) std::abort();
  return 0;
}
