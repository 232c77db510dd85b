// A resolver whose settlements are recorded for the test to check: how often
// its sink ran (a resolver settles once, so more than one is a fault), and
// every outcome in order.
#pragma once

#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "platform/framework/framework.hpp"

namespace zelk::test {

struct Settlement {
    int calls = 0;
    bool ok = false;  // the last outcome
    fw::Json value;   // the last value
    std::vector<std::pair<bool, fw::Json>> results;

    void record(bool settled_ok, fw::Json settled_value) {
        ++calls;
        ok = settled_ok;
        value = settled_value;
        results.emplace_back(settled_ok, std::move(settled_value));
    }
    // Records into this object, which must outlive the resolver's settlement.
    // `done`, when given, is set when the resolver settles.
    fw::Resolver resolver(std::promise<void>* done = nullptr) {
        return fw::Resolver([this, done](bool settled_ok, fw::Json settled_value) {
            record(settled_ok, std::move(settled_value));
            if (done) done->set_value();
        });
    }
};

// As Settlement::resolver, for a record the resolver keeps alive.
inline fw::Resolver recording_resolver(std::shared_ptr<Settlement> into, std::promise<void>* done = nullptr) {
    return fw::Resolver([into, done](bool settled_ok, fw::Json settled_value) {
        into->record(settled_ok, std::move(settled_value));
        if (done) done->set_value();
    });
}

}  // namespace zelk::test
