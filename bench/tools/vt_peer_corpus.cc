// vt_peer_corpus: writes what the peer benchmark (bench/peers/run) gives every
// system alike. The corpus: --messages realistic RFC 5424 messages
// (bench/peer_corpus.h) as octet-counted frames in one file, split by
// vt_loadgen into --shares contiguous parts. The rules: the ten of
// bench/rule_settings.h followed by --extra-rules rules that match nothing,
// as the rule plugin's settings in JSON. It then runs every message through
// the rules as the rule plugin does (the message text, first match wins, the
// rule's `match` expression must match too) and prints a JSON summary with
// the number of alerts each system must produce. It fails when one of the
// extra rules matches a message.
//
//   vt_peer_corpus --messages 1000000 --shares 4 --extra-rules 90
//                  --corpus-out corpus.frames --rules-out rules.json
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "../peer_corpus.h"
#include "../rule_settings.h"
#include "core/json.h"
#include "core/regex.h"
#include "intake/parser.h"
#include "logging/logger.h"
#include "plugins/rule/regex_list.h"

namespace {

using vantrel::DynamicValue;
using vantrel::ValueMap;

void Usage() {
  std::fprintf(stderr,
               "usage: vt_peer_corpus [--messages N] [--shares N] [--extra-rules N] [--corpus-out FILE]\n"
               "                      [--rules-out FILE]\n");
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t messages = 1000000;
  uint64_t shares = 4;
  size_t extra = 0;
  std::string corpusOut, rulesOut;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) {
      Usage();
      return 2;
    }
    const std::string v = argv[++i];
    if (a == "--messages") messages = std::strtoull(v.c_str(), nullptr, 10);
    else if (a == "--shares") shares = std::strtoull(v.c_str(), nullptr, 10);
    else if (a == "--extra-rules") extra = std::strtoull(v.c_str(), nullptr, 10);
    else if (a == "--corpus-out") corpusOut = v;
    else if (a == "--rules-out") rulesOut = v;
    else {
      Usage();
      return 2;
    }
  }
  if (messages < shares || shares < 1) {
    Usage();
    return 2;
  }

  // The rules: the ten, then the extra ones (severity warning, to #ops).
  const ValueMap settings = vantrel::bench::PeerRuleSettings(extra);
  const DynamicValue::List& patterns = *settings.Find("patterns")->AsList();
  std::set<std::string> seen;
  for (const auto& p : patterns) {
    const std::string regex(p.AsMap()->StringAt("regex"));
    if (!seen.insert(regex).second) {
      std::fprintf(stderr, "vt_peer_corpus: extra rule repeated: %s\n", regex.c_str());
      return 1;
    }
  }

  vantrel::rule::RegexList regexes;
  std::vector<std::unique_ptr<RE2>> extractors;
  for (const auto& p : patterns) {
    const ValueMap& m = *p.AsMap();
    if (vantrel::Error err = regexes.Add(m.StringAt("regex"))) {
      std::fprintf(stderr, "vt_peer_corpus: %s: %s\n", std::string(m.StringAt("regex")).c_str(),
                   err.message().c_str());
      return 1;
    }
    extractors.push_back(nullptr);
    if (m.Contains("match")) {
      auto re = vantrel::CompileRegex(m.StringAt("match"));
      if (!re.ok()) return 1;
      extractors.back() = std::move(*re);
    }
  }
  regexes.Finish();

  const auto corpus = vantrel::bench::peer::Messages(messages, shares);
  vantrel::Parser parser(vantrel::Logger::Discard());
  std::vector<uint64_t> perRule(patterns.size(), 0);
  uint64_t alerts = 0, bytes = 0, unparsed = 0;
  size_t shortest = SIZE_MAX, longest = 0;
  std::ofstream out;
  if (!corpusOut.empty()) {
    out.open(corpusOut, std::ios::binary | std::ios::trunc);
    if (!out) {
      std::fprintf(stderr, "vt_peer_corpus: cannot write %s\n", corpusOut.c_str());
      return 1;
    }
  }
  std::string frame;
  for (const auto& m : corpus) {
    frame = std::to_string(m.size()) + " " + m;
    if (out.is_open()) out << frame;
    bytes += m.size();
    shortest = std::min(shortest, m.size());
    longest = std::max(longest, m.size());
    auto parsed = parser.ParseMessage(frame);
    if (!parsed.ok()) {
      ++unparsed;
      continue;
    }
    const std::string_view text = parsed->StringAt("message");
    const int first = regexes.First(text);
    if (first < 0) continue;
    if (static_cast<size_t>(first) >= 10) {
      std::fprintf(stderr, "vt_peer_corpus: extra rule %d matches: %s\n", first + 1, m.c_str());
      return 1;
    }
    ++perRule[static_cast<size_t>(first)];
    const auto& ex = extractors[static_cast<size_t>(first)];
    if (!ex || RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *ex)) ++alerts;
  }
  if (out.is_open()) {
    out.close();
    if (!out) {
      std::fprintf(stderr, "vt_peer_corpus: cannot write %s\n", corpusOut.c_str());
      return 1;
    }
  }
  if (!rulesOut.empty()) {
    std::ofstream r(rulesOut, std::ios::trunc);
    r << vantrel::ToJson(DynamicValue(settings)) << "\n";
    if (!r) {
      std::fprintf(stderr, "vt_peer_corpus: cannot write %s\n", rulesOut.c_str());
      return 1;
    }
  }

  uint64_t matched = 0;
  std::string counts;
  for (size_t i = 0; i < 10 && i < perRule.size(); ++i) {
    matched += perRule[i];
    counts += (i ? "," : "") + std::to_string(perRule[i]);
  }
  std::printf(
      "{\"messages\":%llu,\"bytes\":%llu,\"shortest\":%zu,\"longest\":%zu,\"unparsed\":%llu,\"rules\":%zu,"
      "\"matched\":%llu,\"alerts\":%llu,\"per_rule\":[%s]}\n",
      static_cast<unsigned long long>(messages), static_cast<unsigned long long>(bytes), shortest, longest,
      static_cast<unsigned long long>(unparsed), patterns.size(), static_cast<unsigned long long>(matched),
      static_cast<unsigned long long>(alerts), counts.c_str());
  return unparsed == 0 ? 0 : 1;
}
