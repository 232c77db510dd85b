/*
 * Decides whether a call from a page may run. label_matches is an iterative glob matcher with a
 * single backtrack point. Grant lookups find the grant list by name and test each grant's context
 * and label patterns against the caller. For operations a matching deny grant overrides any allow
 * grant; application commands follow their own rule.
 */
#include "platform/framework/permissions.hpp"

#include <algorithm>

namespace zelk::fw {

bool label_matches(std::string_view pattern, std::string_view label) {
    // star and mark record the latest '*' and where the label stood then. On a mismatch, the star
    // takes one more label character and matching resumes after it. Example: "main-*" against
    // "main-2" matches "main-", marks the star at 5, then backtracks once past '2'.
    std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
    while (l < label.size()) {
        // A '*' in the pattern is always the wildcard, never a literal.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = l;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
            ++p;
            ++l;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            l = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

namespace {

bool grant_matches(const Grant& grant, const Caller& caller) {
    // A local-only grant never applies to content from elsewhere.
    if (grant.local_only && !caller.local) return false;
    auto matches = [](const std::vector<std::string>& patterns, const std::string& label) {
        // An empty label matches nothing, not even "*".
        return !label.empty() && std::any_of(patterns.begin(), patterns.end(),
                                             [&](const std::string& p) { return label_matches(p, label); });
    };
    // Either the window patterns or the web-view patterns matching is enough.
    return matches(grant.window_patterns, caller.window_label) || matches(grant.webview_patterns, caller.webview_label);
}

bool any_grant(const std::map<std::string, std::vector<Grant>, std::less<>>& map, std::string_view name,
               const Caller& caller) {
    auto it = map.find(name);
    if (it == map.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [&](const Grant& g) { return grant_matches(g, caller); });
}

}  // namespace

bool operation_permitted(const PermissionTable& table, std::string_view operation, const Caller& caller) {
    // Deny grants are checked first and win over any allow grant; with neither, the call is
    // refused.
    if (any_grant(table.denied, operation, caller)) return false;
    return any_grant(table.allowed, operation, caller);
}

bool command_permitted(const PermissionTable& table, std::string_view command, const Caller& caller) {
    if (!caller.local) return false;
    // Without a grant requirement every command passes for local content; with one, the command
    // needs an allow grant by its own name.
    if (!table.app_commands_need_grant) return true;
    return any_grant(table.allowed, command, caller);
}

}  // namespace zelk::fw
