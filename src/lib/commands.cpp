/*
 * Routes a named request from the page to one entry of a static command table, which holds the
 * command's name, its kind (sync or async), its declared arguments, a body and an optional failure
 * outcome. invoke_handler finds the entry and run_command runs it. A sync body runs at once on the
 * caller's thread; an async one runs inside a task spawned on the app. Before the body runs,
 * decode_args turns the JSON arguments into values in declaration order, and bodies read them by
 * position with arg<T>. A decoding failure rejects the promise. An exception inside an async task,
 * or a task that cannot start, settles the promise through the command's failure outcome.
 */
#include "lib/commands.hpp"

#include "device/device_token.hpp"
#include "device/machine_id.hpp"
#include "downloads/download.hpp"
#include "lib/autostart.hpp"
#include "lib/handover.hpp"
#include "lib/links.hpp"
#include "lib/tray_blink.hpp"
#include "updater/check.hpp"
#include "updater/download.hpp"

namespace zelk::host {

namespace {

// For example, command "open_external_url", key "url" and reason "expected a string" give "invalid
// args `url` for command `open_external_url`: expected a string".
std::string arg_error(std::string_view command, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

zelk::Result<ArgValue> decode_one(const fw::Json* value, ArgKind kind) {
    // Required kinds tell a missing key (nullptr) apart from an explicit null: a null text
    // argument gets "expected a string". The optional kinds treat both the same, as an empty
    // optional.
    const bool absent = value == nullptr || value->is_null();
    switch (kind) {
        case ArgKind::text:
            if (value == nullptr) return std::unexpected(std::string("command requires the key, which is missing"));
            if (!value->is_string()) return std::unexpected(std::string("expected a string"));
            return ArgValue(value->get<std::string>());
        case ArgKind::boolean:
            if (value == nullptr) return std::unexpected(std::string("command requires the key, which is missing"));
            if (!value->is_boolean()) return std::unexpected(std::string("expected a boolean"));
            return ArgValue(value->get<bool>());
        case ArgKind::optional_text:
            if (absent) return ArgValue(std::optional<std::string>());
            if (!value->is_string()) return std::unexpected(std::string("expected a string or null"));
            return ArgValue(std::optional<std::string>(value->get<std::string>()));
        case ArgKind::optional_u64:
            if (absent) return ArgValue(std::optional<std::uint64_t>());
            // Only integers written without fraction or exponent parse as
            // integer kinds; a negative one is number_integer.
            if (!value->is_number_unsigned())
                return std::unexpected(
                    std::string("expected an unsigned 64-bit integer written without fraction or exponent, or null"));
            return ArgValue(std::optional<std::uint64_t>(value->get<std::uint64_t>()));
    }
    return std::unexpected(std::string("unknown argument kind"));
}

// `i` is the argument's position in the command's declaration. T must be the type that the
// declared kind decodes to: Text for text, bool for boolean, OptText, or OptU64.
template <class T>
const T& arg(Args& args, std::size_t i) {
    return std::get<T>(args[i]);
}

using Text = std::string;
using OptText = std::optional<std::string>;
using OptU64 = std::optional<std::uint64_t>;
// What an asynchronous command settles with when its task cannot finish.
fw::BlockingFailure no_identifier() {
    // Whatever the reason, a failed machine_id task resolves its promise with null instead of
    // rejecting it.
    return [](std::string_view) -> fw::BlockingOutcome { return fw::Json(nullptr); };
}

// The order of each entry's ArgDecls fixes the indices its body passes to arg<T>. For
// desktop_update_download these are url 0, version 1, sha256 2 and expectedSize 3.
std::vector<Command> build_table() {
    // One entry per command, its handler beside it.
    using enum CommandKind;
    // clang-format off
    return {
        {"machine_id", async, {},
         [](fw::App& app, Args&, fw::Resolver& r) { device::machine_id(app, std::move(r)); }, no_identifier()},
        {"device_token_get", sync, {},
         [](fw::App&, Args&, fw::Resolver& r) {
             auto token = device::device_token_get();
             // When device_token_get yields nothing, the promise resolves with null rather than
             // being rejected.
             r.resolve(token ? fw::Json(*token) : fw::Json(nullptr));
         }},
        {"device_token_set", sync, {{"token", ArgKind::text}},
         [](fw::App&, Args& a, fw::Resolver& r) { r.resolve(device::device_token_set(arg<Text>(a, 0))); }},
        {"open_external_url", sync, {{"url", ArgKind::text}},
         [](fw::App&, Args& a, fw::Resolver& r) { r.settle_from(open_external_url(arg<Text>(a, 0))); }},
        {"desktop_update_check", async, {{"metadataUrl", ArgKind::optional_text}},
         [](fw::App& app, Args& a, fw::Resolver& r) {
             updater::desktop_update_check(app, arg<OptText>(a, 0), std::move(r));
         },
         fw::reject_with_prefix("检查更新失败：")},
        {"desktop_update_cancel", sync, {},
         [](fw::App& app, Args&, fw::Resolver& r) { r.settle_from(desktop_update_cancel(app)); }},
        {"desktop_download_file", async, {{"id", ArgKind::text}, {"url", ArgKind::text}, {"name", ArgKind::text}},
         [](fw::App& app, Args& a, fw::Resolver& r) {
             downloads::desktop_download_file(app, arg<Text>(a, 0), arg<Text>(a, 1), arg<Text>(a, 2), std::move(r));
         },
         fw::reject_with_prefix("下载任务失败：")},
        {"flash_tray_for_message", sync, {},
         [](fw::App& app, Args&, fw::Resolver& r) { r.settle_from(flash_tray_for_message(app)); }},
        {"desktop_update_install", sync, {{"path", ArgKind::text}},
         [](fw::App& app, Args& a, fw::Resolver& r) { r.settle_from(desktop_update_install(app, arg<Text>(a, 0))); }},
        {"desktop_update_download", async,
         {{"url", ArgKind::text},
          {"version", ArgKind::text},
          {"sha256", ArgKind::optional_text},
          {"expectedSize", ArgKind::optional_u64}},
         [](fw::App& app, Args& a, fw::Resolver& r) {
             updater::desktop_update_download(app, arg<Text>(a, 0), arg<Text>(a, 1), arg<OptText>(a, 2),
                                              arg<OptU64>(a, 3), std::move(r));
         },
         fw::reject_with_prefix("下载任务失败：")},
        {"desktop_reveal_download", sync, {{"path", ArgKind::text}},
         [](fw::App&, Args& a, fw::Resolver& r) { r.settle_from(downloads::desktop_reveal_download(arg<Text>(a, 0))); }},
        {"get_desktop_autostart_enabled", sync, {},
         [](fw::App&, Args&, fw::Resolver& r) { r.settle_from(get_desktop_autostart_enabled()); }},
        {"set_desktop_autostart_enabled", sync, {{"enabled", ArgKind::boolean}},
         [](fw::App&, Args& a, fw::Resolver& r) { r.settle_from(set_desktop_autostart_enabled(arg<bool>(a, 0))); }},
    };
    // clang-format on
}

}  // namespace

// Keys are looked up only when `args` is an object. Any other JSON (an array, or null) makes every
// key count as missing, so required keys fail and optional ones become empty. Keys that are not
// declared are ignored. Decoding stops at the first bad argument.
zelk::Result<Args> decode_args(std::string_view command, std::span<const ArgDecl> decls, const fw::Json& args) {
    Args out;
    out.reserve(decls.size());
    for (const ArgDecl& decl : decls) {
        const fw::Json* value = nullptr;
        if (args.is_object()) {
            auto it = args.find(decl.key);
            if (it != args.end()) value = &*it;
        }
        auto decoded = decode_one(value, decl.kind);
        if (!decoded) return std::unexpected(arg_error(command, decl.key, decoded.error()));
        out.push_back(std::move(*decoded));
    }
    return out;
}

const std::vector<Command>& command_table() {
    // Built once, on the first call; being a function-local static, it lives until the program
    // ends, so pointers into it stay valid.
    static const std::vector<Command> table = build_table();
    return table;
}

const Command* find_command(std::string_view name) {
    // A linear search in table order; if two entries shared a name, the first would win.
    for (const Command& c : command_table())
        if (c.name == name) return &c;
    return nullptr;
}

namespace {

// Decoding happens wherever the body runs. For an async command that is inside the task, so a bad
// argument rejects from there.
void run_decoded(const Command& command, fw::App& app, const fw::Json& json, fw::Resolver& resolver) {
    auto args = decode_args(command.name, command.args, json);
    if (!args) {
        resolver.reject(fw::Json(args.error()));
        return;
    }
    command.body(app, *args, resolver);
}

// Settles with the command's failure outcome; a promise that has settled
// stays as it is.
void settle_failed(const Command& command, fw::Resolver& resolver, std::string_view reason) noexcept {
    // Tries the command's failure outcome first, then a plain rejection with the reason. If both
    // throw, the exception is swallowed, since leaving a noexcept function would terminate the
    // program.
    try {
        if (command.failed) resolver.settle_from(command.failed(reason));
        else resolver.reject(fw::Json(std::string(reason)));
    } catch (...) {
        try {
            resolver.reject(fw::Json(std::string(reason)));
        } catch (...) {}
    }
}

}  // namespace

void run_command(const Command& command, fw::Request& request) {
    // Exceptions from a sync body are not caught here; they reach the caller.
    if (command.kind == CommandKind::sync) {
        run_decoded(command, *request.app, request.args, request.resolver);
        return;
    }
    // The whole request moves into a task; the dispatcher checks nothing else.
    // Nothing the task throws leaves it: the promise gets the command's own
    // failure outcome instead.
    fw::App* app = request.app;
    const Command* cmd = &command;
    // The resolver is copied so that this copy can still settle the promise if spawn throws before
    // the task exists. `cmd` points into the static table when it arrives through invoke_handler,
    // so it outlives the task.
    fw::Resolver resolver = request.resolver;
    try {
        app->spawn([cmd, app, json = std::move(request.args), resolver]() mutable {
            try {
                run_decoded(*cmd, *app, json, resolver);
            } catch (const std::exception& e) {
                settle_failed(*cmd, resolver, e.what());
            } catch (...) {
                settle_failed(*cmd, resolver, "unknown failure");
            }
        });
    } catch (const std::exception& e) {
        // The task never ran, so the promise is settled here with the same failure outcome.
        settle_failed(command, resolver, e.what());
    } catch (...) {
        settle_failed(command, resolver, "the task could not be started");
    }
}

// False only for an unknown name, leaving the request untouched. True means the command was
// started, even if its promise was then rejected.
bool invoke_handler(fw::Request& request) {
    const Command* command = find_command(request.name);
    if (!command) return false;
    run_command(*command, request);
    return true;
}

}  // namespace zelk::host
