// What the host's own handling of one request costs, apart from the web
// engine: Bridge::handle_batch over the recording fake backend, for the
// benchmark's call (one request a batch) and for a batch of many, beside a
// baseline that only splits the batch and frames a constant answer. Prints
// microseconds a request.
#include <chrono>
#include <cstdio>
#include <string>

#include "config/app_config.hpp"
#include "platform/framework/bridge.hpp"
#include "platform/framework/fake/fake_bridge.hpp"

using namespace zelk;
using namespace zelk::fw;

namespace {

template <class Fn>
double us_per_request(int rounds, int per_round, Fn&& fn) {
    for (int i = 0; i < rounds / 10; ++i) fn();  // warm-up
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) fn();
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    return took.count() / (double(rounds) * per_round);
}

std::string make_batch(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i) out += kBatchSeparator;
        out += "k3x9q." + std::to_string(i + 1) + "\nplugin:app|version\n{}";
    }
    return out;
}

// The constant answer of the relay-only baseline.
std::string constant_answers(std::string_view batch) {
    std::string answers;
    for (const BatchEntry& e : split_batch(batch)) {
        if (!answers.empty()) answers += kBatchSeparator;
        answers += frame_answer(e.id, true, "\"2.0.10\"");
    }
    return answers;
}

}  // namespace

int main() {
    auto app = std::make_shared<fake::FakeApp>(fake::test_context(config::page_permissions()));
    fake::FakeBridgeHost host{app};
    host.add_window("main");
    Bridge bridge(host, [](Request&) { return false; });
    const Caller caller{"main", "main", true};

    std::size_t sink = 0;
    std::printf("native handling of plugin:app|version (us a request)\n");
    std::printf("%-24s %10s %14s\n", "", "bridge", "constant");
    for (int n : {1, 1000}) {
        const std::string batch = make_batch(n);
        const int rounds = n == 1 ? 200000 : 200;
        const double b = us_per_request(rounds, n, [&] { sink += bridge.handle_batch(batch, caller, {}).size(); });
        const double c = us_per_request(rounds, n, [&] { sink += constant_answers(batch).size(); });
        std::printf("%-24s %10.3f %14.3f\n", n == 1 ? "one request a batch" : "1,000 requests a batch", b, c);
    }
    return sink == 0;
}
