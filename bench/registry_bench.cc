// Dispatch of one message to two do-nothing plugins: the per-plugin shallow
// copy, the timing and the statistics update under the registry lock.
#include <benchmark/benchmark.h>

#include "corpus.h"
#include "intake/parser.h"
#include "logging/logger.h"
#include "plugins/registry.h"

namespace vantrel {
namespace {

// Both callbacks succeed without touching their arguments, so the time measured belongs to the
// registry and not to plugin work.
class NopPlugin : public Plugin {
 public:
  explicit NopPlugin(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  Error Initialize(const CallContext&, PluginConfig, std::shared_ptr<Logger>) override { return Error::Ok(); }
  ProcessResult ProcessMessage(const CallContext&, MessageMap&) override { return {false, Error::Ok()}; }
  Error Shutdown(const CallContext&) override { return Error::Ok(); }

 private:
  std::string id_;
};

void BM_DispatchTwoPlugins(benchmark::State& state) {
  // The static local is built once, under the language's own initialisation guard, so repeated
  // runs and both threads of the threaded variant use the same registry. It is never deleted, so
  // no destructor runs at exit.
  static Registry* registry = [] {
    auto* r = new Registry(Logger::Discard());
    (void)r->RegisterPlugin(std::make_shared<NopPlugin>("rule-auth"));
    (void)r->RegisterPlugin(std::make_shared<NopPlugin>("linkstates"));
    return r;
  }();
  const auto msgs = bench::SyslogMessages(1);
  // The parser is given an octet-counted frame, the length, a blank, then the text: "hello" would
  // become "5 hello".
  auto parsed = NewParser(Logger::Discard())->ParseMessage(std::to_string(msgs[0].size()) + " " + msgs[0]);
  const MessageMap message = parsed.value();
  const CallContext ctx = CallContext::Background();
  for (auto _ : state) {
    Error e = registry->ProcessMessage(ctx, message);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_DispatchTwoPlugins);
// Two threads dispatch into the one registry at once, which adds contention to the cost.
BENCHMARK(BM_DispatchTwoPlugins)->Threads(2);

}  // namespace
}  // namespace vantrel
