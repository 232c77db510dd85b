// One batch from a page through the bridge, against the fake backend with
// the real permission table. Input: one byte choosing the caller (the main
// window's local document, a remote one, a window that does not exist),
// then the batch. Rules: every entry whose id can be read gets exactly one
// answer, now or later, with a flag of "1" or "0" and one JSON value;
// nothing is left pending; no other answer appears.
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "fuzz_check.hpp"
#include "platform/framework/bridge.hpp"
#include "platform/framework/fake/fake_bridge.hpp"

using namespace zelk;
using namespace zelk::fw;

namespace {

void count_answers(std::string_view text, std::map<std::string, int>& answered) {
    if (text.empty()) return;
    for (const BatchEntry& e : split_batch(text)) {
        FUZZ_CHECK(e.name == "1" || e.name == "0");
        FUZZ_CHECK(e.args.has_value());
        FUZZ_CHECK(Json::accept(*e.args));
        ++answered[std::string(e.id)];
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const Caller callers[] = {{"main", "main", true}, {"main", "main", false}, {"other", "other", true}};
    const Caller& caller = callers[data[0] % 3];
    const std::string_view message(reinterpret_cast<const char*>(data + 1), size - 1);

    // One app for the run (its log is cleared); the bridge, its listeners
    // and the windows are fresh each time, since operations change them.
    static const auto app = std::make_shared<fake::FakeApp>(fake::test_context(config::page_permissions()));
    app->clear_log();
    fake::FakeBridgeHost host{app};
    host.add_window("main");
    std::vector<Resolver> held;
    Bridge bridge{host, [&held](Request& r) {
                      if (r.name == "echo") {
                          r.resolver.resolve(r.args);
                          return true;
                      }
                      if (r.name == "twice") {
                          r.resolver.resolve(1);
                          r.resolver.reject(2);
                          return true;
                      }
                      if (r.name == "later") {
                          held.push_back(r.resolver);
                          return true;
                      }
                      if (r.name == "throws") throw std::runtime_error("boom");
                      if (r.name == "throws_late") {
                          r.resolver.resolve(0);
                          throw 7;
                      }
                      return false;
                  }};

    std::vector<std::string> late;
    const std::string reply =
        bridge.handle_batch(message, caller, [&late](std::string e) { late.push_back(std::move(e)); });
    FUZZ_CHECK(late.empty());
    for (Resolver& r : held) r.resolve("late");
    for (Resolver& r : held) r.reject("again");

    std::map<std::string, int> expected;
    for (const BatchEntry& e : split_batch(message)) ++expected[std::string(e.id)];
    std::map<std::string, int> answered;
    count_answers(reply, answered);
    for (const std::string& e : late) {
        FUZZ_CHECK(e.find(kBatchSeparator) == std::string::npos);
        count_answers(e, answered);
    }
    FUZZ_CHECK(answered == expected);
    return 0;
}
