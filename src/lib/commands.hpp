// The native command bridge: the table of application commands, the argument
// decoder and the dispatcher that the framework calls for every page call
// that is not a framework operation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/framework/blocking.hpp"
#include "platform/framework/framework.hpp"

namespace zelk::host {

enum class ArgKind { text, boolean, optional_text, optional_u64 };

struct ArgDecl {
    std::string_view key;
    ArgKind kind;
};

using ArgValue = std::variant<std::string, bool, std::optional<std::string>, std::optional<std::uint64_t>>;
using Args = std::vector<ArgValue>;

// Decodes the arguments object in table order; the first bad argument gives
// an error naming the key, the command and the reason.
zelk::Result<Args> decode_args(std::string_view command, std::span<const ArgDecl> decls, const fw::Json& args);

// Where a command runs: on the main thread inside the dispatcher, or as a task
// on the runtime.
enum class CommandKind { sync, async };

struct Command {
    std::string_view name;
    CommandKind kind = CommandKind::sync;
    std::vector<ArgDecl> args;
    // Runs with the decoded arguments and settles the resolver: at once for a
    // synchronous command, later for an asynchronous one.
    std::function<void(fw::App&, Args&, fw::Resolver&)> body;
    // An asynchronous command's outcome when its task cannot give one (it
    // threw, or could not be started); `reason` says why. The command's own
    // failure text, or its value for "no result" where it never rejects.
    fw::BlockingFailure failed;
};

const std::vector<Command>& command_table();
const Command* find_command(std::string_view name);

// Runs one request of `command`: decodes its arguments and runs its body, on
// the main thread or, for an asynchronous command, as a task whose promise
// settles whatever the task throws. Main thread only.
void run_command(const Command& command, fw::Request& request);

// The dispatcher: false only for a name that is not in the table.
bool invoke_handler(fw::Request& request);

}  // namespace zelk::host
