// The autostart entry's reader. Input: an entry's text; then the input as an
// executable path. Rules: any argument quoted and escaped for Exec parses
// back to itself alone; an entry written for a path reads back holding that
// path between double quotes.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/os/linux/device_linux.hpp"

using namespace zelk::os::posix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 2048) return 0;  // entries are a few lines; longer inputs find nothing new
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)entry_text_for_reading(text);
    (void)parse_exec_value(text);

    const auto args = parse_exec_value(escape_entry_value(quote_exec_argument(text)));
    FUZZ_CHECK(args.has_value() && args->size() == 1 && (*args)[0] == text);

    const std::string entry = desktop_entry_text("ZelkChat", "\"" + std::string(text) + "\"");
    const std::string read = entry_text_for_reading(entry);
    FUZZ_CHECK(read.find("\nExec=\"" + std::string(text) + "\"\n") != std::string::npos);
    return 0;
}
