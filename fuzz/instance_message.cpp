// The single-instance hand-over message. Input: any bytes as a received
// message; then the input cut at NUL bytes into a working folder and
// arguments, as a hand-over to send. Rules: whatever the writer produces
// reads back the same; a message that is read is one the writer could have
// produced for what was read (the same fields, lengths possibly written
// with leading zeros); nothing else is read.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/os/linux/instance_socket.hpp"

using namespace zelk::os;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (const auto got = decode_handover(input)) {
        const std::string again = encode_handover(*got);
        FUZZ_CHECK(decode_handover(again) == got);
        // Same fields in the same order: the bytes of every field appear in
        // the input, and the input is no shorter than the writer's form.
        FUZZ_CHECK(input.size() >= again.size());
        std::size_t at = 0;
        const auto find_in_order = [&](const std::string& field) {
            const auto pos = input.find(":" + field + ",", at);
            FUZZ_CHECK(pos != std::string_view::npos);
            at = pos + field.size() + 2;
        };
        find_in_order(got->cwd);
        for (const std::string& arg : got->args) find_in_order(arg);
        FUZZ_CHECK(at == input.size());
    }

    Handover sent;
    bool first = true;
    std::string_view rest = input;
    for (;;) {
        const auto nul = rest.find('\0');
        const std::string field(rest.substr(0, nul));
        if (first) sent.cwd = field;
        else sent.args.push_back(field);
        first = false;
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    const auto back = decode_handover(encode_handover(sent));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == sent);
    return 0;
}
