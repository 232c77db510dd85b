// The machine-id file reader, on a real file with the input as its content,
// after a missing one. Rule: the text is taken exactly as stored unless it is
// only white space or systemd's "uninitialized".
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/os/linux/device_linux.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& scratch_folder() {
    static const fs::path dir = [] {
        // Memory-backed when there is such a folder: one file is written per input.
        std::error_code ec;
        const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string templ = (base / "zelk-fuzz-mid-XXXXXX").string();
        const char* made = ::mkdtemp(templ.data());
        if (!made) std::abort();
        return fs::path(made);
    }();
    return dir;
}

struct Cleanup {
    ~Cleanup() {
        std::error_code ec;
        fs::remove_all(scratch_folder(), ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Cleanup cleanup;
    if (size > 1024) return 0;  // the file holds one short line; more only slows the run
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const fs::path files[] = {scratch_folder() / "missing", scratch_folder() / "machine-id"};
    {
        std::ofstream out(files[1], std::ios::binary | std::ios::trunc);
        out.write(text.data(), std::streamsize(text.size()));
        if (!out) std::abort();
    }
    const auto read = zelk::os::posix::read_machine_identifier_from(files);

    const auto begin = text.find_first_not_of(" \t\r\n");
    const bool blank = begin == std::string_view::npos;
    const bool uninitialized =
        !blank && text.substr(begin, text.find_last_not_of(" \t\r\n") + 1 - begin) == "uninitialized";
    FUZZ_CHECK(read.has_value() == (!blank && !uninitialized));
    if (read) FUZZ_CHECK(*read == text);
    return 0;
}
