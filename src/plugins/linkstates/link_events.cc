#include "plugins/linkstates/link_events.h"

#include <array>

#include <re2/re2.h>

#include "core/regex.h"
#include "core/text.h"

namespace vantrel {
namespace {

// The five family expressions, compiled once for the life of the process.
struct FamilyPatterns {
  RE2 junos{R"(SNMP_TRAP_LINK_(?:UP|DOWN).*ifIndex ([0-9]+).*ifAdminStatus (up|down))"
            R"(.*ifOperStatus (up|down).*ifName ((?:ge|xe|et)-[0-9/:]+))",
            RegexOptions()};
  RE2 procurve{R"(ports:.*port ([0-9]+) is now (on|off)-line)", RegexOptions()};
  RE2 v1910{R"((GigabitEthernet[0-9/]+) link status is (UP|DOWN))", RegexOptions()};
  RE2 threeCom{R"(Unit ([0-9]+) Port ([0-9]+) link (up|down))", RegexOptions()};
  RE2 watchGuard{R"(\[(\w+) \((.*)\)\] Interface link status changed to (up|down))", RegexOptions()};
};

const FamilyPatterns& Patterns() {
  static const FamilyPatterns patterns;
  return patterns;
}

// Gates of the JunOS and WatchGuard families.
constexpr std::string_view kJunosMarker = "SNMP_TRAP_LINK_";
constexpr std::string_view kWatchGuardMarker = R"(msg_id="3100-002C")";

// Literal parts of the Procurve, V1910 and 3COM patterns: a text without them
// cannot match, so these searches spare the expression match. They are ASCII,
// so their presence is the same in the raw text and in its MatchText form.
// The part searched first does not begin with a blank: a search stops at
// every match of its first byte.
constexpr std::string_view kProcurveLiteral = "ports:";
constexpr std::string_view kV1910Literal = "link status is ";
constexpr std::string_view k3ComPortLiteral = "Port ";
constexpr std::string_view k3ComLinkLiteral = " link ";

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The text in the form the expressions run on, prepared on first use only.
class LazyMatchText {
 public:
  explicit LazyMatchText(std::string_view raw) : raw_(raw) {}
  std::string_view view() {
    if (!text_) text_.emplace(raw_);
    return text_->view();
  }

 private:
  std::string_view raw_;
  std::optional<MatchText> text_;
};

// Runs `re` anywhere in `text`; on a match fills groups[0..N].
template <size_t N>
bool Search(const RE2& re, std::string_view text, std::array<re2::StringPiece, N>& groups) {
  return re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, groups.data(),
                  static_cast<int>(N));
}

std::string Str(const re2::StringPiece& p) { return p.data() == nullptr ? std::string() : std::string(p.data(), p.size()); }

// The JunOS gate on the sending program: absent, not a string, empty or "mib2d".
bool JunosProgram(const MessageMap& message) {
  const DynamicValue* app = message.Find("app_name");
  if (app == nullptr || !app->is_string()) return true;
  const std::string_view name = app->StringOr();
  return name.empty() || name == "mib2d";
}

ParsedLinkEvent Event(std::string_view hostname, std::string_view vendor) {
  ParsedLinkEvent p;
  p.event.Hostname = std::string(hostname);
  p.vendor = vendor;
  return p;
}

}  // namespace

void PrepareLinkPatterns() { (void)Patterns(); }

std::optional<ParsedLinkEvent> parseMessage(const MessageMap& message, std::string_view hostname,
                                            std::string_view text) {
  const FamilyPatterns& re = Patterns();
  LazyMatchText matchText(text);

  if (Contains(text, kJunosMarker) && JunosProgram(message)) {
    std::array<re2::StringPiece, 5> g;
    if (Search(re.junos, matchText.view(), g)) {
      ParsedLinkEvent p = Event(hostname, kVendorJunOS);
      p.event.IfName = Str(g[4]);
      p.event.AdminStatus = Str(g[2]);
      p.event.OperStatus = Str(g[3]);
      return p;
    }
  }
  if (Contains(text, kProcurveLiteral)) {
    std::array<re2::StringPiece, 3> g;
    if (Search(re.procurve, matchText.view(), g)) {
      ParsedLinkEvent p = Event(hostname, kVendorProcurve);
      p.event.IfName = Str(g[1]);
      p.event.OperStatus = g[2] == "on" ? "up" : "down";
      return p;
    }
  }
  if (Contains(text, kV1910Literal)) {
    std::array<re2::StringPiece, 3> g;
    if (Search(re.v1910, matchText.view(), g)) {
      ParsedLinkEvent p = Event(hostname, kVendorV1910);
      p.event.IfName = Str(g[1]);
      p.event.OperStatus = AsciiLower(Str(g[2]));
      return p;
    }
  }
  if (Contains(text, k3ComPortLiteral) && Contains(text, k3ComLinkLiteral)) {
    std::array<re2::StringPiece, 4> g;
    if (Search(re.threeCom, matchText.view(), g)) {
      ParsedLinkEvent p = Event(hostname, kVendor3Com);
      p.event.IfName = Str(g[1]) + "/" + Str(g[2]);
      p.event.OperStatus = Str(g[3]);
      return p;
    }
  }
  if (Contains(text, kWatchGuardMarker)) {
    std::array<re2::StringPiece, 4> g;
    if (Search(re.watchGuard, matchText.view(), g)) {
      ParsedLinkEvent p = Event(hostname, kVendorWatchGuard);
      p.event.IfName = Str(g[1]);
      p.event.OperStatus = Str(g[3]);
      p.event.Description = Str(g[2]);
      return p;
    }
  }
  return std::nullopt;
}

}  // namespace vantrel
