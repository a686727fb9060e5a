// The declared configuration keys: the table's own consistency, and the
// README's configuration reference, whose tables must name the same keys with
// the same environment variables and defaults.
#include "config/keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vantrel::config_internal {
namespace {

struct Row {
  std::string env;
  std::string default_text;
  bool operator==(const Row&) const = default;
};

std::string Trim(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string WithoutBackticks(std::string s) {
  std::erase(s, '`');
  return Trim(s);
}

// The first `code` span of `cell`, or "".
std::string FirstCode(const std::string& cell) {
  const size_t open = cell.find('`');
  if (open == std::string::npos) return "";
  const size_t close = cell.find('`', open + 1);
  return cell.substr(open + 1, close - open - 1);
}

std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream in(line.substr(1));
  for (std::string cell; std::getline(in, cell, '|');) cells.push_back(Trim(cell));
  return cells;
}

bool IsSection(std::string_view name) {
  for (const Key& key : Keys()) {
    if (key.path.starts_with(std::string(name) + ".")) return true;
  }
  return false;
}

// The rows of every "Key | Environment | Default | Meaning" table of the
// configuration reference, by full key path. A table under "### `server`"
// names keys of that section; one under a top-level key's heading names
// top-level keys.
std::map<std::string, Row> ReadmeRows() {
  std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/README.md");
  EXPECT_TRUE(in.good());
  std::map<std::string, Row> rows;
  bool in_reference = false;
  bool in_table = false;
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) in_reference = line == "## Configuration reference";
    if (!in_reference) continue;
    if (line.starts_with("### ")) {
      const std::string name = FirstCode(line);
      section = IsSection(name) ? name + "." : "";
      continue;
    }
    if (!line.starts_with("|")) {
      in_table = false;
      continue;
    }
    const std::vector<std::string> cells = Cells(line);
    if (cells == std::vector<std::string>{"Key", "Environment", "Default", "Meaning"}) {
      in_table = true;
      continue;
    }
    if (!in_table || cells.size() < 3 || cells[0].starts_with("---")) continue;
    const std::string path = section + WithoutBackticks(cells[0]);
    EXPECT_EQ(rows.count(path), 0u) << path << " is documented twice";
    rows[path] = Row{FirstCode(cells[1]), WithoutBackticks(cells[2])};
  }
  return rows;
}

TEST(KeysTest, ReadmeTablesMatchTheDeclarations) {
  std::map<std::string, Row> declared;
  for (const Key& key : Keys()) {
    if (!(key.flags & kRetired)) declared[std::string(key.path)] = Row{std::string(key.env), DefaultText(key)};
  }
  const std::map<std::string, Row> documented = ReadmeRows();
  for (const auto& [path, row] : declared) {
    auto it = documented.find(path);
    if (it == documented.end()) {
      ADD_FAILURE() << path << " is not in the README's configuration reference";
      continue;
    }
    EXPECT_EQ(it->second.env, row.env) << path;
    EXPECT_EQ(it->second.default_text, row.default_text) << path;
  }
  for (const auto& [path, row] : documented) {
    EXPECT_EQ(declared.count(path), 1u) << path << " is in the README but not declared";
  }
}

// A mapping's keys are read together, so they sit together in the table; no
// path and no variable is declared twice.
TEST(KeysTest, TableIsConsistent) {
  std::set<std::string_view> paths;
  std::set<std::string_view> envs;
  std::set<std::string> closed;  // mappings whose run of keys has ended
  std::vector<std::string> open;
  for (const Key& key : Keys()) {
    SCOPED_TRACE(std::string(key.path));
    EXPECT_TRUE(paths.insert(key.path).second);
    if (!key.env.empty()) {
      EXPECT_TRUE(envs.insert(key.env).second);
    }
    std::vector<std::string> parents;
    for (size_t dot = key.path.find('.'); dot != std::string_view::npos; dot = key.path.find('.', dot + 1)) {
      parents.emplace_back(key.path.substr(0, dot));
    }
    for (const std::string& m : open) {
      if (std::find(parents.begin(), parents.end(), m) == parents.end()) closed.insert(m);
    }
    for (const std::string& p : parents) EXPECT_EQ(closed.count(p), 0u) << p << " is split in the table";
    open = parents;
    EXPECT_FALSE(key.meaning.empty() && !(key.flags & kRetired));
  }
}

TEST(KeysTest, DefaultTextAndEnvironmentName) {
  const std::map<std::string_view, std::pair<std::string, std::string_view>> want = {
      {"server.port", {"601", "Port"}},
      {"server.tls.port", {"0", "TLS.Port"}},
      {"metrics.enabled", {"true", "Enabled"}},
      {"rocketchat.buffer_directory", {"<state_directory>/rocketchat_buffer", "BufferDirectory"}},
      {"logging.component_levels", {"none", "ComponentLevels"}},
      {"state_directory", {"/var/lib/vantrel", "StateDirectory"}},
      {"metrics.listen_address", {"", "ListenAddress"}},
  };
  size_t seen = 0;
  for (const Key& key : Keys()) {
    auto it = want.find(key.path);
    if (it == want.end()) continue;
    ++seen;
    EXPECT_EQ(DefaultText(key), it->second.first) << key.path;
    EXPECT_EQ(EnvFieldName(key), it->second.second) << key.path;
  }
  EXPECT_EQ(seen, want.size());
}

}  // namespace
}  // namespace vantrel::config_internal
