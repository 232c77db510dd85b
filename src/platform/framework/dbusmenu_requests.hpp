// What the tray menu does with a D-Bus menu request that names many items at
// once. A caller on the session bus chooses how long its lists are, so the
// answer and the work stay bounded by the menu, not by the request: every
// known item is answered or acted on once however often it is named, and
// names of items the menu does not have are ignored or reported once each.
// The menu's ids: 0 is the root, 1 .. `item_count` its items in menu order.
//
// Toolkit-free; one object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zelk::fw::gtk {

// The ids a GetGroupProperties request gets an answer for: each known id
// once, in the order it was first asked for; unknown ids are left out.
inline std::vector<std::int32_t> menu_ids_to_answer(std::span<const std::int32_t> ids, std::size_t item_count) {
    std::vector<bool> answered(item_count + 1, false);
    std::vector<std::int32_t> out;
    for (const std::int32_t id : ids) {
        if (id < 0 || std::size_t(id) > item_count || answered[std::size_t(id)]) continue;
        answered[std::size_t(id)] = true;
        out.push_back(id);
        if (out.size() == answered.size()) break;  // nothing more to find
    }
    return out;
}

// The events of one Event or EventGroup call, reduced to what they do: each
// enabled item that was clicked, once, in the order of its first click, and
// each unknown id once for the reply's error list. Other events (hovered,
// opened, closed) and clicks on the root or on disabled items do nothing.
class MenuEvents {
public:
    // `enabled[i]` says whether item i + 1 may be clicked.
    explicit MenuEvents(std::vector<bool> enabled) : enabled_(std::move(enabled)), clicked_(enabled_.size(), false) {}

    void add(std::int32_t id, std::string_view event) {
        if (id < 0 || std::size_t(id) > enabled_.size()) {
            if (seen_unknown_.insert(id).second) unknown_.push_back(id);
            return;
        }
        if (id == 0 || event != "clicked") return;
        const std::size_t i = std::size_t(id) - 1;
        if (!enabled_[i] || clicked_[i]) return;
        clicked_[i] = true;
        clicks_.push_back(id);
    }

    const std::vector<std::int32_t>& clicks() const { return clicks_; }
    const std::vector<std::int32_t>& unknown_ids() const { return unknown_; }

private:
    std::vector<bool> enabled_;
    std::vector<bool> clicked_;
    std::vector<std::int32_t> clicks_;
    std::unordered_set<std::int32_t> seen_unknown_;
    std::vector<std::int32_t> unknown_;
};

}  // namespace zelk::fw::gtk
