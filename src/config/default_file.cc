// CreateDefaultConfig: the starting configuration file written by
// --init-config: the keys that config/keys.h marks for it. The document is
// built as a tree of sorted maps so that every mapping comes out in byte order
// of its keys.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "config/config.h"
#include "config/internal.h"
#include "config/keys.h"
#include "config/yaml_tree.h"
#include "core/json.h"
#include "core/quote.h"

namespace vantrel {
namespace {


// What --init-config writes for the keys whose default is empty: the logger's
// components and one example rule.
DynamicValue Example(std::string_view path) {
  if (path == "logging.component_levels") {
    return ValueMap{{"tcp_server", "info"}, {"rocketchat", "info"}, {"plugin", "info"}};
  }
  if (path != "plugins") return nullptr;
  ValueMap pattern{
      // sshd writes "Failed password for [invalid user ]NAME from ADDR port N
      // ssh2"; the program name is in the syslog header, {host} is the
      // message's host name.
      {"name", "ssh-failed-password"},
      {"regex", "Failed password for"},
      {"match",
       "Failed password for (?:invalid user )?(?P<user>\\S+) from (?P<src>[0-9A-Fa-f.:]+) port (?P<port>[0-9]+)"},
      {"format", "SSH2 - Failed login! :: {user}@{host} - from {src}:{port}"},
      {"channels", DynamicValue::List{"#quib-log"}},
      {"severity", "warning"},
  };
  ValueMap plugin_config{
      {"match_hosts", DynamicValue::List{"192.168.1.10", "192.168.1.11"}},
      {"patterns", DynamicValue::List{DynamicValue(std::move(pattern))}},
  };
  ValueMap plugin{
      {"id", "systemevents"},
      {"type", "rule-based"},
      {"enabled", true},
      {"config", std::move(plugin_config)},
  };
  return DynamicValue::List{DynamicValue(std::move(plugin))};
}

// The key's value in the default file: its `init_value`, else its default, else
// its example.
DynamicValue InitValue(const config_internal::Key& key) {
  if (!key.init_value.empty()) return config_internal::ResolvePlainScalar(std::string(key.init_value));
  Config defaults;
  return std::visit(
      [&](auto at) -> DynamicValue {
        if constexpr (std::is_same_v<decltype(at), std::monostate>) {
          return Example(key.path);
        } else {
          const auto& value = at(defaults);
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, int64_t> || std::is_same_v<T, bool>) {
            return value;
          } else {
            return Example(key.path);
          }
        }
      },
      key.field.at);
}

// Sets `value` at the dotted `path` below `map`, making the mappings on the way.
void SetPath(ValueMap& map, std::string_view path, DynamicValue value) {
  const size_t dot = path.find('.');
  if (dot == std::string_view::npos) {
    map.Set(path, std::move(value));
    return;
  }
  const std::string_view head = path.substr(0, dot);
  const DynamicValue* existing = map.Find(head);
  ValueMap sub = existing != nullptr && existing->AsMap() != nullptr ? *existing->AsMap() : ValueMap();
  SetPath(sub, path.substr(dot + 1), std::move(value));
  map.Set(head, DynamicValue(std::move(sub)));
}

// Every key marked for the default file, with its value.
DynamicValue DefaultDocument() {
  ValueMap document;
  for (const config_internal::Key& key : config_internal::Keys()) {
    if (key.flags & config_internal::kInitFile) SetPath(document, key.path, InitValue(key));
  }
  return document;
}

// ---- YAML ----

bool PlainSafe(std::string_view s) {
  // "-" and "." starts are legal plain scalars in most cases, but quoting
  // them keeps the reading obvious (no list marker, no float look-alike).
  if (s.empty() || s.front() == '-' || s.front() == '.') return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == '/';
    if (!ok) return false;
  }
  // A text that YAML would read as something else (true, 12, 2025-01-02, ~).
  return config_internal::ResolvePlainScalar(std::string(s)).is_string();
}

std::string YamlScalar(const DynamicValue& v) {
  if (v.is_bool()) return *v.AsBool() ? "true" : "false";
  if (v.is_int()) return std::to_string(*v.AsInt());
  const std::string_view s = v.StringOr();
  if (PlainSafe(s)) return std::string(s);
  bool printable = true;
  for (unsigned char c : s) printable = printable && c >= 0x20 && c != 0x7f;
  if (printable) {
    // Single quotes take backslashes literally, which keeps regular
    // expressions readable; a quote is written twice.
    std::string out = "'";
    for (char c : s) {
      out.push_back(c);
      if (c == '\'') out.push_back('\'');
    }
    return out + "'";
  }
  return JsonString(s);  // JSON string escapes are valid YAML double-quoted escapes
}

void EmitYaml(const DynamicValue& v, int indent, std::string& out);

void EmitYamlMap(const ValueMap& map, int indent, bool first_inline, std::string& out) {
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!(first && first_inline)) out.append(static_cast<size_t>(indent), ' ');
    first = false;
    out += key;
    out += ':';
    if (const ValueMap* m = value.AsMap(); m != nullptr && !m->empty()) {
      out += '\n';
      EmitYamlMap(*m, indent + 4, false, out);
    } else if (const DynamicValue::List* l = value.AsList(); l != nullptr && !l->empty()) {
      out += '\n';
      EmitYaml(value, indent + 4, out);
    } else if (value.is_map()) {
      out += " {}\n";
    } else if (value.is_list()) {
      out += " []\n";
    } else {
      out += ' ';
      out += YamlScalar(value);
      out += '\n';
    }
  }
}

// Lists are written one item per line at `indent`; a map item starts on the
// "- " line and its other keys line up under the first.
void EmitYaml(const DynamicValue& v, int indent, std::string& out) {
  if (const ValueMap* m = v.AsMap()) {
    EmitYamlMap(*m, indent, false, out);
    return;
  }
  for (const auto& item : *v.AsList()) {
    out.append(static_cast<size_t>(indent), ' ');
    out += "- ";
    if (const ValueMap* m = item.AsMap(); m != nullptr && !m->empty()) {
      EmitYamlMap(*m, indent + 2, true, out);
    } else {
      out += YamlScalar(item);
      out += '\n';
    }
  }
}

// ---- JSON ----

void EmitJson(const DynamicValue& v, int indent, std::string& out) {
  if (const ValueMap* m = v.AsMap()) {
    if (m->empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    size_t i = 0;
    for (const auto& [key, value] : *m) {
      out.append(static_cast<size_t>(indent + 4), ' ');
      AppendJsonString(out, key);
      out += ": ";
      EmitJson(value, indent + 4, out);
      out += ++i < m->size() ? ",\n" : "\n";
    }
    out.append(static_cast<size_t>(indent), ' ');
    out += '}';
  } else if (const DynamicValue::List* l = v.AsList()) {
    if (l->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < l->size(); ++i) {
      out.append(static_cast<size_t>(indent + 4), ' ');
      EmitJson((*l)[i], indent + 4, out);
      out += i + 1 < l->size() ? ",\n" : "\n";
    }
    out.append(static_cast<size_t>(indent), ' ');
    out += ']';
  } else {
    AppendJson(out, v);
  }
}

Error WriteNewFile(const std::string& path, const std::string& content) {
  // O_EXCL: a file that appeared since the existence check is never replaced;
  // O_NOFOLLOW: a symbolic link planted at the path is not followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return Error();
    return SystemError("open", path, errno);
  }
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return SystemError("write", path, err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return SystemError("sync", path, err);
  }
  if (::close(fd) != 0) return SystemError("close", path, errno);
  return Error();
}

}  // namespace

Error CreateDefaultConfig(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return Error();  // never overwrite or examine what is there

  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) {
    return Error::New("config type could not be determined for " + path);
  }
  const std::string ext = name.substr(dot + 1);
  std::string content;
  if (ext == "yaml" || ext == "yml") {
    EmitYaml(DefaultDocument(), 0, content);
  } else if (ext == "json") {
    EmitJson(DefaultDocument(), 0, content);
    content += '\n';
  } else {
    return Error::New("Unsupported Config Type " + Quoted(ext));
  }
  return WriteNewFile(path, content);
}

}  // namespace vantrel
