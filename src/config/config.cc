/*
 * Builds the service's Config in layers, each over the one before: the record's defaults, the
 * configuration file, then environment variables with `.env` values behind them. Load runs the
 * stages: ReadConfigFile yields a tree, Decoder writes it into the record along the key table,
 * EnvBinder walks the same table for variables, NormalizeValues replaces or reports odd values,
 * and ValidateConfig refuses what cannot run. Decoder and EnvBinder collect their failures and
 * report them together, while validation stops at the first. LoadConfig and ReloadConfig wrap this
 * for callers and turn standard exceptions into error values.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "config/dotenv.h"
#include "config/internal.h"
#include "config/keys.h"
#include "config/yaml_tree.h"
#include "core/file.h"
#include "core/quote.h"
#include "core/text.h"

namespace vantrel {

using config_internal::YamlTree;

namespace config_internal {

// The order matters: SearchConfigFile tries the extensions in this sequence, so config.json is
// taken before config.yaml of the same directory. The list is built on the first call and lives
// until the program ends, so the returned reference stays valid.
const std::vector<std::string>& SupportedExtensions() {
  static const std::vector<std::string> kExts = {"json", "toml",   "yaml", "yml",    "properties", "props",
                                                 "prop", "hcl",    "tfvars", "dotenv", "env",        "ini"};
  return kExts;
}

// Compares exactly, letter case included: "yaml" is supported, "YAML" is not.
bool IsSupportedExtension(const std::string& ext) {
  for (const auto& e : SupportedExtensions()) {
    if (e == ext) return true;
  }
  return false;
}

// The text after the last dot of the file name, without the dot. A dot before the last slash
// belongs to a directory, so "/etc/app.d/config" gives "", as does a name that ends in a dot;
// ".env" gives "env".
std::string ExtensionOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot + 1);
}

}  // namespace config_internal

namespace {

using config_internal::ExtensionOf;
using config_internal::IsSupportedExtension;
using config_internal::SupportedExtensions;

// In order of preference. NotFoundInDefaultPlaces names these entries by index, so adding or
// moving a directory means changing that message too.
const char* const kSearchDirs[] = {".", "/etc/vantrel/"};

// A configuration file is a few kilobytes; the bound keeps a wrong path (a
// device, a log file) from filling memory.
constexpr size_t kMaxConfigFileSize = 16 << 20;

// stat follows symbolic links, so a link to a regular file counts, while a directory that happens
// to be called config.yaml is passed over.
bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The configuration file of the default places, or "" when there is none.
std::string SearchConfigFile() {
  for (const char* dir : kSearchDirs) {
    std::string base = dir;
    if (base.back() != '/') base += '/';
    // A directory is exhausted before the next one is tried, so ./config.ini wins over
    // /etc/vantrel/config.json. The bare name "config" comes last in its directory.
    for (const auto& ext : SupportedExtensions()) {
      std::string candidate = base + "config." + ext;
      if (IsRegularFile(candidate)) return candidate;
    }
    if (IsRegularFile(base + "config")) return base + "config";
  }
  return "";
}

// Shows the working directory as an absolute path, since "." would tell the operator little; the
// list reads like "[/srv/app /etc/vantrel/]". When getcwd fails, for instance because the path
// does not fit the buffer, "." is shown after all.
Error NotFoundInDefaultPlaces() {
  std::string dirs = "[";
  char cwd[4096];
  dirs += ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string(kSearchDirs[0]);
  dirs += " ";
  dirs += kSearchDirs[1];
  dirs += "]";
  return Error::New("Config File " + Quoted("config") + " Not Found in " + Quoted(dirs));
}


// Locates and parses the file. `found` tells whether a file was read; with
// `path` empty and nothing in the default places the tree is empty and found
// is false. Errors are the inner texts of "failed to read config file".
Result<YamlTree> ReadConfigFile(const std::string& path, bool& found) {
  found = false;
  std::string file = path;
  if (file.empty()) {
    file = SearchConfigFile();
    if (file.empty()) {
      // Having no file in the default places is not an error at this level: an empty mapping
      // decodes to the plain defaults, and environment variables can still fill the record.
      YamlTree empty;
      empty.kind = YamlTree::Kind::kMap;
      return empty;
    }
  } else {
    // A path given by the caller needs one of three extensions in lower case. A path without an
    // extension has the type "" and is refused here, before the file is opened.
    const std::string ext = ExtensionOf(file);
    // JSON is read by the YAML reader (JSON documents are YAML); the other
    // formats of the list are recognised but not read.
    if (!IsSupportedExtension(ext) || (ext != "yaml" && ext != "yml" && ext != "json")) {
      return Error::New("Unsupported Config Type " + Quoted(ext));
    }
  }
  auto content = ReadFileBounded(file, kMaxConfigFileSize);
  if (!content.ok()) return content.error();
  // Set after the read and before the parse, so a file that exists but does not parse still counts
  // as found.
  found = true;
  auto tree = config_internal::ParseYaml(*content);
  if (!tree.ok()) return Error::New("While parsing config: " + tree.error().message());
  return tree;
}

// Decodes the folded file tree over the defaults already in the record, key by
// key of the declared table (config/keys.h). Keys the table does not name are
// ignored, but every key the decoder asks for is noted per mapping, so that
// UnknownKeys can name the others afterwards; null values keep the default.
class Decoder {
 public:
  // Quoted and plain scalars take different ways. Quoted text must itself read as an integer, with
  // "" meaning 0. Plain text is first resolved to its YAML type: null keeps the default, true
  // gives 1 and false 0. A failure is noted and decoding goes on with the next key.
  void Int(const YamlTree& map, std::string_view key, const std::string& prefix, int64_t& field) {
    const YamlTree* t = Value(map, key, prefix, YamlTree::Kind::kScalar, "an integer");
    if (t == nullptr) return;
    const std::string path = KeyPath(prefix, key);
    if (!t->plain) {
      if (t->text.empty()) {
        field = 0;
      } else if (!config_internal::ParseIntText(t->text, field)) {
        Fail(path, "cannot parse " + Quoted(t->text) + " as an integer");
      }
      return;
    }
    const DynamicValue v = config_internal::ResolvePlainScalar(t->text);
    switch (v.kind()) {
      case DynamicValue::Kind::kNull:
        return;
      case DynamicValue::Kind::kBool:
        field = *v.AsBool() ? 1 : 0;
        return;
      case DynamicValue::Kind::kInt:
        field = *v.AsInt();
        return;
      case DynamicValue::Kind::kDouble: {
        // A double counts when it is whole, so 5.0 gives 5 and 5.5 fails. The bounds lie just
        // inside the int64_t range of about 9.22e18, because casting a double from outside that
        // range is undefined; isfinite turns away infinities and NaN first.
        const double d = *v.AsDouble();
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) {
          field = static_cast<int64_t>(d);
        } else {
          Fail(path, "cannot parse " + Quoted(t->text) + " as an integer");
        }
        return;
      }
      default:
        // Plain text that resolved to none of the types above gets a second try as integer text.
        // It is parsed into a local, so the field keeps its default when that fails too.
        int64_t parsed;
        if (config_internal::ParseIntText(t->text, parsed)) {
          field = parsed;
        } else {
          Fail(path, "cannot parse " + Quoted(t->text) + " as an integer");
        }
    }
  }

  // Plain numbers count as booleans, with zero false and everything else true, and plain null
  // keeps the default. Quoted "" means false. What remains, quoted or plain, has to be one of the
  // spellings of ParseBoolText, so a quoted "2" fails where a plain 2 is true.
  void Bool(const YamlTree& map, std::string_view key, const std::string& prefix, bool& field) {
    const YamlTree* t = Value(map, key, prefix, YamlTree::Kind::kScalar, "a boolean");
    if (t == nullptr) return;
    const std::string path = KeyPath(prefix, key);
    if (t->plain) {
      const DynamicValue v = config_internal::ResolvePlainScalar(t->text);
      if (v.is_bool()) {
        field = *v.AsBool();
        return;
      }
      if (v.is_int()) {
        field = *v.AsInt() != 0;
        return;
      }
      if (v.is_double()) {
        field = *v.AsDouble() != 0;
        return;
      }
      if (v.is_null()) return;
    } else if (t->text.empty()) {
      field = false;
      return;
    }
    if (!ParseBoolText(t->text, field)) Fail(path, "cannot parse " + Quoted(t->text) + " as a boolean");
  }

  // Takes the scalar's text without resolving its type, so an unquoted min_version of 1.2 arrives
  // as "1.2" and not as a number. A quoted "" overwrites the default with the empty string, while
  // null leaves it.
  void String(const YamlTree& map, std::string_view key, const std::string& prefix, std::string& field) {
    const YamlTree* t = Value(map, key, prefix, YamlTree::Kind::kScalar, "a string");
    if (t != nullptr) field = t->text;
  }

  // A map of string to string whose names are the operator's (component
  // names, label names): every one is asked for, so none counts as unknown.
  void StringMap(const YamlTree& map, std::string_view key, const std::string& prefix,
                 std::map<std::string, std::string>& field) {
    const YamlTree* t = Value(map, key, prefix, YamlTree::Kind::kMap, "a map");
    if (t == nullptr) return;
    const std::string path = KeyPath(prefix, key);
    // The file's mapping replaces the default one as a whole; names are not merged. An empty
    // mapping therefore clears the field, while a missing or null one has already returned above.
    field.clear();
    // Bound by reference on purpose: String passes the name on to Ask, which keeps a view of it. A
    // copy made for the loop would leave that view dangling when UnknownKeys reads it. A null
    // value yields an entry with empty text.
    for (const auto& [name, value] : t->entries) {
      std::string text;
      String(*t, name.c_str(), path, text);
      field[name] = text;
    }
  }

  // Reads `keys` (paths from `strip` on) out of `map` at `path`: each plain key
  // by the type of its field or by its own reader, each run of keys of one
  // sub-mapping ("tls.port", "tls.cert_file") inside that mapping.
  void ReadKeys(const YamlTree& map, const std::string& path, std::span<const config_internal::Key> keys, size_t strip) {
    // For a path such as "server.tls.port" the first level has strip 0 and the head "server.", the
    // next has strip 7 and the head "tls.", and the third has strip 11 and reads the plain key
    // "port". `path` grows alongside for the messages.
    for (size_t i = 0; i < keys.size();) {
      const std::string_view rest = keys[i].path.substr(strip);
      const size_t dot = rest.find('.');
      if (dot == std::string_view::npos) {
        ReadKey(map, path, rest, keys[i]);
        ++i;
        continue;
      }
      const std::string_view head = rest.substr(0, dot + 1);  // "tls."
      // The head includes its dot, so "tls2.port" does not join the run of "tls.". Grouping means
      // the sub-mapping is looked up once per run: if it has the wrong kind, one failure is noted
      // instead of one for each key in it.
      size_t end = i + 1;
      while (end < keys.size() && keys[end].path.substr(strip).starts_with(head)) ++end;
      const std::string_view name = head.substr(0, dot);
      // When the sub-mapping is missing or null the whole run is skipped and its fields keep their
      // defaults.
      if (const YamlTree* sub = Value(map, name, path, YamlTree::Kind::kMap, "a map")) {
        ReadKeys(*sub, KeyPath(path, name), keys.subspan(i, end - i), strip + dot + 1);
      }
      i = end;
    }
  }

  // `map` is the mapping that directly holds the key, `name` the last part of its path, and `path`
  // the way to the mapping. A reader of its own is matched by the full path and takes precedence
  // over the field's type.
  void ReadKey(const YamlTree& map, const std::string& path, std::string_view name, const config_internal::Key& key) {
    using Reader = void (Decoder::*)(const YamlTree&, const std::string&);
    // Keys whose value is a list. A new list key needs an entry here, because the dispatch by type
    // below merely marks a vector of strings as known and leaves the field alone.
    static constexpr std::pair<std::string_view, Reader> kOwnReaders[] = {
        {"silences", &Decoder::Silences},
        {"rocketchat.channel_mappings", &Decoder::ChannelMappings},
        {"alertmanager.urls", &Decoder::URLs},
        {"plugins", &Decoder::Plugins},
    };
    for (const auto& [reader_path, reader] : kOwnReaders) {
      if (reader_path == key.path) return (this->*reader)(map, path);
    }
    // The table stores an accessor for each field; calling it on the record gives a reference
    // whose type selects the reader. A field type with no branch here still compiles but is not
    // read, and since nothing asks for the key, UnknownKeys would report it when the file sets it.
    std::visit(
        [&](auto at) {
          using At = decltype(at);
          if constexpr (std::is_same_v<At, std::monostate>) {
            Ask(map, name);  // retired: known, not read
          } else {
            auto& field = at(config);
            using T = std::decay_t<decltype(field)>;
            if constexpr (std::is_same_v<T, std::string>) String(map, name, path, field);
            if constexpr (std::is_same_v<T, int64_t>) Int(map, name, path, field);
            if constexpr (std::is_same_v<T, bool>) Bool(map, name, path, field);
            if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) StringMap(map, name, path, field);
            if constexpr (std::is_same_v<T, std::vector<std::string>>) Ask(map, name);  // lists have their own reader
          }
        },
        key.field.at);
  }

  // A list in the file replaces the default mappings, and an empty list clears them. A null item
  // stays as a blank mapping in its position. An item of another wrong kind is pushed as well, but
  // its noted failure makes Decode return an error, so the record goes no further.
  void ChannelMappings(const YamlTree& t, const std::string& p) {
    const YamlTree* list = List(t, "channel_mappings", p);
    if (list == nullptr) return;
    std::vector<ChannelMapping>& mappings = config.RocketChat.ChannelMappings;
    mappings.clear();
    for (size_t i = 0; i < list->items.size(); ++i) {
      const YamlTree& item = list->items[i];
      const std::string ip = p + ".channel_mappings[" + std::to_string(i) + "]";
      ChannelMapping m;
      if (item.kind == YamlTree::Kind::kMap) {
        String(item, "plugin", ip, m.Plugin);
        String(item, "pattern", ip, m.Pattern);
        String(item, "severity", ip, m.Severity);
        String(item, "channel", ip, m.Channel);
      } else if (item.kind != YamlTree::Kind::kNull) {
        Fail(ip, "expected a map, got " + KindName(item));
      }
      mappings.push_back(std::move(m));
    }
  }

  // Replaces the default list. Items must be scalars, so even a null item fails here, unlike in
  // ChannelMappings. The scheme of each address is checked later, by ValidateAlertmanager, once
  // the environment has had its say.
  void URLs(const YamlTree& t, const std::string& p) {
    const YamlTree* urls = List(t, "urls", p);
    if (urls == nullptr) return;
    std::vector<std::string>& field = config.Alertmanager.URLs;
    field.clear();
    for (size_t i = 0; i < urls->items.size(); ++i) {
      if (urls->items[i].kind == YamlTree::Kind::kScalar) {
        field.push_back(urls->items[i].text);
      } else {
        Fail(p + ".urls[" + std::to_string(i) + "]", "expected an address, got " + KindName(urls->items[i]));
      }
    }
  }

  // Appends to the record's list without clearing it. As with channel mappings, a null item
  // becomes an entry with default values, and the index in the message is the position in the
  // file's list.
  void Plugins(const YamlTree& root, const std::string& path) {
    const YamlTree* list = List(root, "plugins", path);
    if (list == nullptr) return;
    for (size_t i = 0; i < list->items.size(); ++i) {
      const YamlTree& item = list->items[i];
      const std::string ip = "plugins[" + std::to_string(i) + "]";
      PluginConfig pc;
      if (item.kind == YamlTree::Kind::kMap) {
        String(item, "id", ip, pc.ID);
        String(item, "type", ip, pc.Type);
        Bool(item, "enabled", ip, pc.Enabled);
        // The settings are the plugin type's to check, not the loader's.
        const YamlTree* cfg = Ask(item, "config");
        // The entries are copied straight out of the mapping and not asked for, which is what
        // keeps UnknownKeys out of the settings. The kind is tested here by hand because Ask,
        // unlike Value, reports nothing.
        if (cfg != nullptr && cfg->kind == YamlTree::Kind::kMap) {
          for (const auto& [key, value] : cfg->entries) pc.Config.Set(key, config_internal::ToDynamicValue(value));
        } else if (cfg != nullptr && cfg->kind != YamlTree::Kind::kNull) {
          Fail(ip + ".config", "expected a map, got " + KindName(*cfg));
        }
      } else if (item.kind != YamlTree::Kind::kNull) {
        Fail(ip, "expected a map, got " + KindName(item));
      }
      config.Plugins.push_back(std::move(pc));
    }
  }

  // Stricter than the other list readers: an item that is not a mapping, null included, is a
  // failure and adds no entry, for example "'silences[0]' expected a map, got null". Dates and
  // times are stored as text; the decoder does not interpret them.
  void Silences(const YamlTree& root, const std::string& path) {
    const YamlTree* list = List(root, "silences", path);
    if (list == nullptr) return;
    for (size_t i = 0; i < list->items.size(); ++i) {
      const YamlTree& item = list->items[i];
      const std::string ip = "silences[" + std::to_string(i) + "]";
      SilenceConfig sc;
      if (item.kind != YamlTree::Kind::kMap) {
        Fail(ip, "expected a map, got " + KindName(item));
        continue;
      }
      String(item, "comment", ip, sc.Comment);
      String(item, "host", ip, sc.Host);
      String(item, "plugin", ip, sc.Plugin);
      String(item, "rule", ip, sc.Rule);
      String(item, "channel", ip, sc.Channel);
      String(item, "text", ip, sc.Text);
      String(item, "start", ip, sc.Start);
      String(item, "end", ip, sc.End);
      // The nested "weekly" mapping is flattened into the same SilenceConfig as Days, From, To and
      // TimeZone. A null "weekly" counts as absent.
      if (const YamlTree* weekly = Ask(item, "weekly"); weekly != nullptr && weekly->kind == YamlTree::Kind::kMap) {
        const std::string wp = ip + ".weekly";
        if (const YamlTree* days = List(*weekly, "days", wp)) {
          for (size_t d = 0; d < days->items.size(); ++d) {
            if (days->items[d].kind == YamlTree::Kind::kScalar) {
              sc.Days.push_back(days->items[d].text);
            } else {
              Fail(wp + ".days[" + std::to_string(d) + "]", "expected a day name, got " + KindName(days->items[d]));
            }
          }
        }
        String(*weekly, "from", wp, sc.From);
        String(*weekly, "to", wp, sc.To);
        String(*weekly, "time_zone", wp, sc.TimeZone);
      } else if (weekly != nullptr && weekly->kind != YamlTree::Kind::kNull) {
        Fail(ip + ".weekly", "expected a map, got " + KindName(*weekly));
      }
      config.Silences.push_back(std::move(sc));
    }
  }

  // Walks the key table once and then joins whatever failures were noted, so the operator sees
  // them together, separated by "; ". After an error the record may be partly filled and must not
  // be used.
  Error Decode(const YamlTree& root) {
    ReadKeys(root, "", config_internal::Keys(), 0);
    if (errors.empty()) return Error();
    std::string text;
    for (const auto& e : errors) {
      if (!text.empty()) text += "; ";
      text += e;
    }
    return Error::New(text);
  }

  // An "Unknown configuration key" warning for every key of the decoded
  // mappings below `map` that the decoder did not ask for. Mappings it never
  // looked into (plugin settings) are left alone.
  void UnknownKeys(const YamlTree& map, const std::string& path, std::vector<ConfigWarning>& out) const {
    // Mappings are recognised by their address, so this has to run on the very tree that Decode
    // walked; a copy would match nothing and give no warnings.
    auto asked = asked_.find(&map);
    if (asked == asked_.end()) return;
    const std::vector<std::string_view>& known = asked->second;
    for (const auto& [key, value] : map.entries) {
      // An unknown key gets one warning and is not entered, so a misspelt section is reported once
      // and not again for each key inside it.
      if (std::find(known.begin(), known.end(), key) == known.end()) {
        out.push_back(UnknownKeyWarning(path, key, known));
        continue;
      }
      const std::string child = KeyPath(path, key);
      if (value.kind == YamlTree::Kind::kMap) {
        UnknownKeys(value, child, out);
      } else if (value.kind == YamlTree::Kind::kList) {
        // Items that are scalars or were not decoded have no record in `asked_`, so the recursion
        // returns from them at once.
        for (size_t i = 0; i < value.items.size(); ++i) UnknownKeys(value.items[i], ItemPath(child, i), out);
      }
    }
  }

  // Starts as a default Config and is written in place, which is how keys absent from the file
  // keep their defaults. Load moves it out after decoding.
  Config config;

 private:
  // `map.Find(key)`, noting `key` as known in `map`.
  const YamlTree* Ask(const YamlTree& map, std::string_view key) {
    // A key is noted even when the mapping does not have it, so the list covers what could have
    // been written there. The key is kept as a view: callers must not pass a temporary string.
    std::vector<std::string_view>& known = asked_[&map];
    if (std::find(known.begin(), known.end(), key) == known.end()) known.push_back(key);
    return map.Find(key);
  }

  // The value under `key` when it is of `kind`; nullptr when it is missing or
  // null, and after noting a failure ("expected `what`") when it is of another kind.
  const YamlTree* Value(const YamlTree& map, std::string_view key, const std::string& prefix, YamlTree::Kind kind,
                        const char* what) {
    // Asked before the checks, so a key that is null or of the wrong kind still counts as known
    // and is not reported a second time as unknown.
    const YamlTree* t = Ask(map, key);
    if (t == nullptr || t->kind == YamlTree::Kind::kNull) return nullptr;
    if (t->kind != kind) {
      Fail(KeyPath(prefix, key), std::string("expected ") + what + ", got " + KindName(*t));
      return nullptr;
    }
    return t;
  }

  const YamlTree* List(const YamlTree& map, const char* key, const std::string& prefix) {
    return Value(map, key, prefix, YamlTree::Kind::kList, "a list");
  }

  // For error messages. A scalar is shown by its text, so a word where a list belongs reads as:
  // expected a list, got "word".
  static std::string KindName(const YamlTree& t) {
    switch (t.kind) {
      case YamlTree::Kind::kNull: return "null";
      case YamlTree::Kind::kScalar: return Quoted(t.text);
      case YamlTree::Kind::kList: return "a list";
      case YamlTree::Kind::kMap: return "a map";
    }
    return "?";
  }

  // Notes the failure and returns, so the reader carries on. A sample entry: 'server.port'
  // expected an integer, got a list.
  void Fail(const std::string& path, const std::string& what) { errors.push_back("'" + path + "' " + what); }

  std::vector<std::string> errors;
  // The keys asked for, per decoded mapping, in the order of asking. The
  // views point at literals or at keys of the tree, which outlives the decoder.
  std::unordered_map<const YamlTree*, std::vector<std::string_view>> asked_;

 public:
  // Public and static because EnvBinder applies the same spellings to variables. Other text, such
  // as "yes" or "tRUE", returns false and leaves `out` as it was.
  static bool ParseBoolText(const std::string& s, bool& out) {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
      out = true;
      return true;
    }
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
      out = false;
      return true;
    }
    return false;
  }
};

// Environment variables over the record: the process environment first, then
// the values read from `.env` for variables the process does not have. Every
// failing variable is collected.
class EnvBinder {
 public:
  // Keeps references to both arguments, so the record and the `.env` map must outlive the binder.
  EnvBinder(Config& c, const std::map<std::string, std::string>& dotenv) : c_(c), dotenv_(dotenv) {}

  // Goes through the same table as the decoder, skipping keys that have no variable. A failing
  // variable does not stop the walk; the result is one text of the form "env: first; second".
  Error Apply() {
    for (const config_internal::Key& key : config_internal::Keys()) {
      if (key.env.empty()) continue;
      const std::string var(key.env);
      const std::string name(config_internal::EnvFieldName(key));
      std::visit(
          [&](auto at) {
            // The type of the field picks the Bind overload at compile time, so a field type
            // without an overload breaks the build here. Keys without a field are passed over.
            if constexpr (!std::is_same_v<decltype(at), std::monostate>) Bind(var.c_str(), name.c_str(), key, at(c_));
          },
          key.field.at);
    }
    if (failures_.empty()) return Error();
    std::string text = "env:";
    for (size_t i = 0; i < failures_.size(); ++i) {
      text += " " + failures_[i];
      if (i + 1 < failures_.size()) text += ";";
    }
    return Error::New(text);
  }

 private:
  // The variable's text, or nullptr when it is unset or empty. A variable the
  // process has, even an empty one, hides the `.env` value of the same name.
  const char* Get(const char* var) const {
    // Because an empty variable counts as unset, the environment cannot blank a field that the
    // file has filled. The pointer belongs to the environment or to the `.env` map, so callers
    // copy what they need from it.
    if (const char* v = std::getenv(var)) return *v != '\0' ? v : nullptr;
    auto it = dotenv_.find(var);
    return it != dotenv_.end() && !it->second.empty() ? it->second.c_str() : nullptr;
  }

  void Bind(const char* var, const char* /*name*/, const config_internal::Key&, std::string& field) { String(var, field); }
  void Bind(const char* var, const char* /*name*/, const config_internal::Key&, std::vector<std::string>& field) {
    StringList(var, field);
  }
  void Bind(const char* var, const char* name, const config_internal::Key& key, int64_t& field) {
    // Integer fields are stored in 64 bits, but a variable is held to 32 unless its key carries
    // the flag: 2147483648 is then out of range, although the file may set it, since Decoder::Int
    // has no such limit.
    if (key.flags & config_internal::kEnv64) {
      Int(var, name, "int64", 64, field);
    } else {
      Int(var, name, "int", 32, field);
    }
  }
  void Bind(const char* var, const char* name, const config_internal::Key&, bool& field) { Bool(var, name, field); }
  void Bind(const char* var, const char* name, const config_internal::Key&, std::map<std::string, std::string>& field) {
    StringMap(var, name, field);
  }

  void Fail(const char* var, const char* field, const char* type, const std::string& cause) {
    failures_.push_back(std::string("parse error on field \"") + field + "\" of type \"" + type + "\" (" + var +
                        "): " + cause);
  }

  void String(const char* var, std::string& field) {
    if (const char* v = Get(var)) field = v;
  }

  // Comma-separated; blanks around each item dropped, empty items skipped.
  void StringList(const char* var, std::vector<std::string>& field) {
    const char* v = Get(var);
    if (v == nullptr) return;
    // Cleared before the items are read, so a value made of commas and blanks leaves an empty
    // list, not the file's. "a, ,b" gives "a" and "b".
    field.clear();
    std::string_view rest(v);
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (!item.empty()) field.emplace_back(item);
    }
  }

  // Tells two failures apart: text that is not an optional sign followed by digits is "invalid
  // syntax", and a well-formed number too large for `bits` is "value out of range". The field is
  // written in the last statement, so a failure leaves it alone.
  void Int(const char* var, const char* name, const char* type, int bits, int64_t& field) {
    const char* v = Get(var);
    if (v == nullptr) return;
    std::string_view s(v);
    std::string_view digits = s;
    // The sign is taken off by hand because std::from_chars does not accept a leading plus, and an
    // unsigned target takes no minus either. A lone "-" leaves no digits and is refused just
    // below.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    bool syntax_ok = !digits.empty();
    for (char ch : digits) syntax_ok = syntax_ok && ch >= '0' && ch <= '9';
    if (!syntax_ok) {
      Fail(var, name, type, "parsing " + Quoted(s) + ": invalid syntax");
      return;
    }
    const int64_t lo = bits == 32 ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int64_t>::min();
    const int64_t hi = bits == 32 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int64_t>::max();
    // Parse the magnitude unsigned so that the 64-bit minimum fits.
    uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    const bool negative = s[0] == '-';
    // The largest magnitude allowed. The negative side reaches one further, and adding 1 before
    // negating avoids overflow: for 32 bits, lo is -2147483648, -(lo + 1) is 2147483647, and the
    // final + 1 gives 2147483648.
    const uint64_t limit = negative ? static_cast<uint64_t>(-(lo + 1)) + 1 : static_cast<uint64_t>(hi);
    if (ec != std::errc() || ptr != digits.data() + digits.size() || magnitude > limit) {
      Fail(var, name, type, "parsing " + Quoted(s) + ": value out of range");
      return;
    }
    // The minimum is assigned directly, since for 64 bits its magnitude of 2^63 does not fit
    // int64_t and could not be negated after the cast.
    field = negative ? (magnitude == static_cast<uint64_t>(-(lo + 1)) + 1 ? lo : -static_cast<int64_t>(magnitude))
                     : static_cast<int64_t>(magnitude);
  }

  // Accepts just the spellings of ParseBoolText, so a variable set to 2 fails although a plain 2
  // in the file means true.
  void Bool(const char* var, const char* name, bool& field) {
    const char* v = Get(var);
    if (v == nullptr) return;
    if (!Decoder::ParseBoolText(v, field)) Fail(var, name, "bool", "parsing " + Quoted(v) + ": invalid syntax");
  }

  // "name:value,name:value"; replaces the whole map.
  void StringMap(const char* var, const char* name, std::map<std::string, std::string>& field) {
    const char* v = Get(var);
    if (v == nullptr) return;
    // Built aside and moved in at the end, so a bad item leaves the file's map untouched. A
    // repeated name keeps its last value.
    std::map<std::string, std::string> parsed;
    std::string_view rest(v);
    for (;;) {
      const size_t comma = rest.find(',');
      std::string_view pair = rest.substr(0, comma);
      const size_t colon = pair.find(':');
      // Each item needs exactly one colon, so "a:b:c" is refused, and so is the empty item after a
      // trailing comma. Blanks are not trimmed: "a:1, b:2" defines "a" and " b".
      if (colon == std::string_view::npos || pair.find(':', colon + 1) != std::string_view::npos) {
        Fail(var, name, "map[string]string", "invalid map item: " + Quoted(pair));
        return;
      }
      parsed[std::string(pair.substr(0, colon))] = std::string(pair.substr(colon + 1));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    field = std::move(parsed);
  }

  Config& c_;
  const std::map<std::string, std::string>& dotenv_;
  std::vector<std::string> failures_;
};

// Lowers `value` but not the set, so the set has to be written in lower case.
bool IsOneOf(const std::string& value, std::initializer_list<std::string_view> set) {
  const std::string lower = AsciiLower(value);
  return std::find(set.begin(), set.end(), lower) != set.end();
}

// Replaces the values that the service would not run with by their defaults,
// and names every value that is outside its set (the logger, for one, falls
// back silently), each with an "Invalid configuration value" warning.
void NormalizeValues(Config& config, std::vector<ConfigWarning>& warnings) {
  ServerConfig& s = config.Server;
  // The fallback comes from a fresh ServerConfig, so the default is stated in one place. The
  // warning is built before the assignment because it quotes the rejected value.
  if (s.MaxMessageSize <= 0) {
    // No limit would let one connection announce a frame of 10 GB and have it buffered.
    const int64_t fallback = ServerConfig().MaxMessageSize;
    warnings.push_back(InvalidValueWarning("server.max_message_size", std::to_string(s.MaxMessageSize),
                                           std::to_string(fallback)));
    s.MaxMessageSize = fallback;
  }
  // An accepted value is stored in lower case, so "RFC5424" becomes "rfc5424" and later code can
  // compare it exactly.
  if (IsOneOf(s.SyslogFormat, {"rfc5424", "auto"})) {
    s.SyslogFormat = AsciiLower(s.SyslogFormat);
  } else {
    const std::string fallback = ServerConfig().SyslogFormat;
    warnings.push_back(InvalidValueWarning("server.syslog_format", s.SyslogFormat, fallback));
    s.SyslogFormat = fallback;
  }
  if (IsOneOf(s.Framing, {"octet-counted", "auto"})) {
    s.Framing = AsciiLower(s.Framing);
  } else {
    const std::string fallback = ServerConfig().Framing;
    warnings.push_back(InvalidValueWarning("server.framing", s.Framing, fallback));
    s.Framing = fallback;
  }
  // The names the logger knows, in any letter case; everything else means info.
  const std::initializer_list<std::string_view> levels = {"trace", "debug", "info", "warn", "error", "fatal"};
  const LoggingConfig& l = config.Logging;
  // Logging values are reported but left in the record; the warning names what the logger will use
  // in their place.
  if (!IsOneOf(l.Level, levels)) warnings.push_back(InvalidValueWarning("logging.level", l.Level, "info"));
  if (!IsOneOf(l.Format, {"text", "json"})) {
    warnings.push_back(InvalidValueWarning("logging.format", l.Format, "text"));
  }
  if (!IsOneOf(l.Output, {"stdout", "stderr", "file"})) {
    warnings.push_back(InvalidValueWarning("logging.output", l.Output, "stdout"));
  }
  for (const auto& [component, level] : l.ComponentLevels) {
    if (!IsOneOf(level, levels)) {
      warnings.push_back(InvalidValueWarning("logging.component_levels." + component, level, "info"));
    }
  }
}

// The order of the stages carries the precedence: variables are applied after the file and so
// override it, and normalizing and validating come last so that they see values from both.
// Warnings gather in the same order, unknown keys before replaced values.
Result<Config> Load(const std::string& path, std::vector<ConfigWarning>& warnings) {
  const std::map<std::string, std::string> dotenv = config_internal::ReadDotEnv(".env");
  // A missing file in the default places is acceptable here, so the flag is not examined;
  // ReloadConfig is the caller that does.
  bool found = false;
  auto tree = ReadConfigFile(path, found);
  if (!tree.ok()) return Error::Wrap("failed to read config file", tree.error());
  Decoder decoder;
  if (Error e = decoder.Decode(*tree)) return Error::Wrap("failed to unmarshal config", e);
  decoder.UnknownKeys(*tree, "", warnings);
  Config config = std::move(decoder.config);
  if (Error e = EnvBinder(config, dotenv).Apply()) return Error::Wrap("failed to parse environment variables", e);
  NormalizeValues(config, warnings);
  // Returned without a prefix, unlike the errors above, as its texts name the setting themselves.
  if (Error e = ValidateConfig(config)) return e;
  return config;
}

}  // namespace

// `warnings` may be null. On success the caller's list is replaced, not extended; on failure it is
// left untouched and the warnings gathered so far are dropped.
Result<Config> LoadConfig(const std::string& path, std::vector<ConfigWarning>* warnings) {
  try {
    std::vector<ConfigWarning> found;
    auto loaded = Load(path, found);
    if (loaded.ok() && warnings != nullptr) *warnings = std::move(found);
    return loaded;
  } catch (const std::exception& e) {
    // Nothing below is expected to throw; a library surprise (or memory
    // exhaustion) still ends as an error value.
    return Error::Wrap("failed to read config file", Error::New(e.what()));
  }
}

// Unlike LoadConfig, requires a file. Without the check, a configuration file deleted from the
// default places would reload as defaults plus environment. The tree of this first pass is
// dropped, and LoadConfig reads and parses the file again.
Result<Config> ReloadConfig(const std::string& path, std::vector<ConfigWarning>* warnings) {
  try {
    bool found = false;
    auto tree = ReadConfigFile(path, found);
    if (!tree.ok()) return Error::Wrap("failed to read config file", tree.error());
    if (!found) return Error::Wrap("failed to read config file", NotFoundInDefaultPlaces());
  } catch (const std::exception& e) {
    return Error::Wrap("failed to read config file", Error::New(e.what()));
  }
  return LoadConfig(path, warnings);
}

namespace {

// TLS settings are never replaced by defaults: a listener that would quietly
// accept older protocol versions, or run without its certificate, is refused.
Error ValidateTLS(const TLSConfig& tls) {
  // The port range and the minimum version are checked even when no TLS port is set. The version
  // is compared as text, so "1.20" is refused.
  if (tls.Port < 0 || tls.Port > 65535) return Error::New("invalid server tls port: " + std::to_string(tls.Port));
  if (tls.MinVersion != "1.2" && tls.MinVersion != "1.3") {
    return Error::New("invalid server.tls.min_version " + Quoted(tls.MinVersion) + ": expected \"1.2\" or \"1.3\"");
  }
  // Port 0 means that no TLS port is set, so the certificate and key may stay empty.
  if (tls.Port == 0) return Error();
  if (tls.CertFile.empty()) return Error::New("server.tls.port is set but server.tls.cert_file is empty");
  if (tls.KeyFile.empty()) return Error::New("server.tls.port is set but server.tls.key_file is empty");
  return Error();
}

// A disabled section is not looked at, so it may be half filled in. Otherwise the first problem
// found is returned.
Error ValidateAlertmanager(const AlertmanagerConfig& a) {
  if (!a.Enabled) return Error();
  if (a.URLs.empty()) return Error::New("alertmanager enabled but no urls configured");
  for (const std::string& url : a.URLs) {
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      return Error::New("invalid alertmanager url " + Quoted(url) + ": expected http:// or https://");
    }
  }
  // A password alone already clashes with the bearer token. This comes before the pair check below
  // so that the message names the real conflict.
  if (!a.BearerToken.empty() && (!a.Username.empty() || !a.Password.empty())) {
    return Error::New("alertmanager: give either username and password or bearer_token, not both");
  }
  // Comparing the two empty() results accepts both set or both empty and refuses one without the
  // other; the certificate pair below works the same way.
  if (a.Username.empty() != a.Password.empty()) {
    return Error::New("alertmanager basic authentication needs both username and password");
  }
  if (a.TLSCertFile.empty() != a.TLSKeyFile.empty()) {
    return Error::New("alertmanager.tls needs both cert_file and key_file, or neither");
  }
  // Zero is refused for these, unlike for the delivery bounds of rocketchat, where it selects the
  // default.
  const std::pair<const char*, int64_t> positive[] = {
      {"timeout", a.Timeout}, {"resend_interval", a.ResendInterval}, {"event_ttl", a.EventTTL},
      {"flush_interval", a.FlushInterval}, {"max_in_flight", a.MaxInFlight}, {"queue_size", a.QueueSize},
      {"queue_max_bytes", a.QueueMaxBytes}, {"buffer_flush_seconds", a.BufferFlushSeconds},
  };
  for (const auto& [key, value] : positive) {
    if (value <= 0) return Error::New("invalid alertmanager." + std::string(key) + ": " + std::to_string(value));
  }
  for (const auto& [name, value] : a.ExternalLabels) {
    if (!ValidLabelName(name)) {
      return Error::New("invalid alertmanager.external_labels name " + Quoted(name) +
                        ": letters, digits and underscores, not starting with a digit");
    }
  }
  return Error();
}

}  // namespace

// Prometheus's label names: [a-zA-Z_][a-zA-Z0-9_]*.
bool ValidLabelName(std::string_view name) {
  // The first character is tested just for being a digit, as the loop checks it against the full
  // set again. Plain ranges keep the result independent of the locale: "host_1" passes, while
  // "1host", "a-b" and non-ASCII letters do not.
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// An explicit path is used as it is. Otherwise the socket goes into the state directory, with
// trailing slashes dropped: "/var/lib/x//" gives "/var/lib/x/control.sock", and an empty directory
// gives "./control.sock".
std::string ControlSocketPath(const Config& config) {
  if (!config.ControlSocket.empty()) return config.ControlSocket;
  std::string dir = config.StateDirectory;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return (dir.empty() ? std::string(".") : dir) + "/control.sock";
}

// Checks without changing the record and returns the first problem, or an empty Error when there
// is none.
Error ValidateConfig(const Config& config) {
  const RocketChatConfig& r = config.RocketChat;
  if (r.Enabled) {
    if (r.URL.empty() && r.WebhookURL.empty()) {
      return Error::New("rocketchat enabled but no url or webhook_url configured");
    }
    // The token and user id are demanded when the API url is the sole target. A webhook url
    // satisfies the check without them, whether or not an API url is also given.
    if (!r.URL.empty() && r.WebhookURL.empty() && (r.AuthToken.empty() || r.UserID.empty())) {
      return Error::New("rocketchat API authentication requires both auth_token and user_id");
    }
  }
  // 0 means the default; a negative bound has no sensible reading.
  const std::pair<const char*, int64_t> deliveryBounds[] = {
      {"max_in_flight", r.MaxInFlight},
      {"queue_size", r.QueueSize},
      {"queue_max_bytes", r.QueueMaxBytes},
      {"delivery_lag_warning_seconds", r.DeliveryLagWarningSeconds},
  };
  // These bounds are checked even when rocketchat is disabled.
  for (const auto& [key, value] : deliveryBounds) {
    if (value < 0) return Error::New("invalid rocketchat." + std::string(key) + ": " + std::to_string(value));
  }
  if (Error e = ValidateAlertmanager(config.Alertmanager)) return e;
  if (config.Server.Port < 1 || config.Server.Port > 65535) {
    return Error::New("invalid server port: " + std::to_string(config.Server.Port));
  }
  // Port 0 passes here and for TLS, while the main port just above must be at least 1.
  if (config.Server.UDPPort < 0 || config.Server.UDPPort > 65535) {
    return Error::New("invalid server udp port: " + std::to_string(config.Server.UDPPort));
  }
  if (Error e = ValidateTLS(config.Server.TLS)) return e;
  if (config.Metrics.BasicAuthUsername.empty() != config.Metrics.BasicAuthPasswordHash.empty()) {
    return Error::New("metrics.basic_auth needs both username and password_hash");
  }
  // Refused outright, whereas a non-positive max_message_size has been replaced by its default in
  // NormalizeValues before this runs from Load.
  if (config.Server.MaxConnections <= 0) {
    return Error::New("invalid max connections: " + std::to_string(config.Server.MaxConnections));
  }
  return Error();
}

}  // namespace vantrel
