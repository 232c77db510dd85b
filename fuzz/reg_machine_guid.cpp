// The `reg query` output reader and the acceptance rule for a machine GUID.
// Rules: an accepted value is part of the input, longer than 7 bytes, not
// only '0' and '-', with no white space at its ends; a value written into a
// `reg` line reads back through the acceptance rule; the identifier is 64
// lower-case hexadecimal digits.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "device/machine_id.hpp"
#include "fuzz_check.hpp"
#include "platform/os/windows/forms.hpp"

using namespace zelk;

namespace {

// What the Windows identifier source reads, through the acceptance rule.
std::optional<std::string> from_reg_output(std::string_view output) {
    const auto token = os::win::reg_value_token(output, "MachineGuid");
    return token ? device::accept_machine_guid(*token) : std::nullopt;
}

void check_accepted(const std::optional<std::string>& v, std::string_view from) {
    if (!v) return;
    FUZZ_CHECK(v->size() > 7);
    FUZZ_CHECK(v->find_first_not_of("0-") != std::string::npos);
    FUZZ_CHECK(trim_unicode_white_space(*v).size() == v->size());
    FUZZ_CHECK(from.find(*v) != std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto from_reg = from_reg_output(text);
    check_accepted(from_reg, utf8_lossy(text));
    const auto accepted = device::accept_machine_guid(text);
    check_accepted(accepted, text);
    if (accepted) {
        const std::string id = device::machine_id_from_guid(*accepted);
        FUZZ_CHECK(id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string::npos);
    }

    // One token of valid UTF-8 without white space, as `reg` prints it.
    bool one_token = !text.empty() && is_valid_utf8(text);
    for (std::size_t pos = 0; one_token && pos < text.size();) {
        const auto c = next_code_point(text, pos);
        one_token = c && !is_unicode_white_space(*c);
    }
    if (one_token) {
        const std::string output =
            "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n    MachineGuid    REG_SZ    " +
            std::string(text) + "\r\n\r\n";
        FUZZ_CHECK(from_reg_output(output) == accepted);
    }
    return 0;
}
