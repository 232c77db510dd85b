#include "updater/metadata.hpp"

#include <cstdint>
#include <functional>
#include <set>
#include <streambuf>

#include <nlohmann/json.hpp>
#include "common/result.hpp"

namespace zelk::updater {

namespace {

using json = nlohmann::json;

// The exception text without the library's "[json.exception...] " tag.
std::string describe(const std::exception& e) {
    std::string_view text = e.what();
    if (text.starts_with("[json.exception.")) {
        if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

// The parser's description of a fault, with its position but nothing of the
// document itself: the library quotes the bytes it last read ("; last read:
// '...'", or in a number's overflow), and those are the server's, not ours
// to show.
std::string describe_parse_failure(std::size_t position, const nlohmann::detail::exception& e) {
    if (dynamic_cast<const nlohmann::detail::parse_error*>(&e) != nullptr) {
        // "parse error at line L, column C: syntax error while parsing X - <fault>", then
        // either "; last read: '<bytes>'[; expected ...]" or "[; expected <token>]"; the text
        // before the quote is the library's own.
        std::string text = describe(e);
        if (const auto quote = text.find("; last read: "); quote != std::string::npos) text.resize(quote);
        return text;
    }
    if (dynamic_cast<const nlohmann::detail::out_of_range*>(&e) != nullptr)
        return "number out of range at byte " + std::to_string(position);
    return "invalid document at byte " + std::to_string(position);
}

class MetadataSax {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    // `position` gives the number of bytes the parser has taken so far.
    explicit MetadataSax(std::function<std::uint64_t()> position) : position_(std::move(position)) {}

    bool null() { return scalar("null", nullptr); }
    bool boolean(bool) { return scalar("a boolean", nullptr); }
    bool number_integer(number_integer_t) { return scalar("a number", nullptr); }
    bool number_unsigned(number_unsigned_t) { return scalar("a number", nullptr); }
    bool number_float(number_float_t, const string_t&) { return scalar("a number", nullptr); }
    bool string(string_t& value) { return scalar("a string", &value); }
    bool binary(binary_t&) { return scalar("binary data", nullptr); }

    bool start_object(std::size_t) { return open("an object"); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open("an array"); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        if (depth_ != 1) return true;
        if (!seen_.insert(name).second) {
            // Only the names this reader knows are quoted; any other is the server's text.
            if (member(name)) return fail("duplicate key \"" + name + "\"");
            return fail("duplicate key");
        }
        target_ = member(name);
        key_ = name;
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        error_ = describe_parse_failure(position, e);
        return false;
    }

    Metadata& result() { return result_; }
    const std::string& error() const { return error_; }

private:
    std::optional<std::string>* member(const std::string& name) {
        if (name == "url") return &result_.url;
        if (name == "pc_url") return &result_.pc_url;
        if (name == "version") return &result_.version;
        if (name == "pc_version") return &result_.pc_version;
        return nullptr;
    }

    bool fail(std::string what) {
        error_ = std::move(what) + " at byte " + std::to_string(position_());
        return false;
    }

    // A value directly in the document object: only the four members matter.
    bool scalar(const char* kind, string_t* text) {
        if (depth_ == 0) return fail(std::string("invalid type: ") + kind + ", expected an object");
        if (depth_ > 1 || !target_) return true;
        if (text) {
            *target_ = std::move(*text);
        } else if (std::string_view(kind) != "null") {
            return fail(std::string("invalid type: ") + kind + ", expected a string or null for \"" + key_ + "\"");
        } else {
            target_->reset();
        }
        return true;
    }

    bool open(const char* kind) {
        if (depth_ == 0 && std::string_view(kind) != "an object")
            return fail(std::string("invalid type: ") + kind + ", expected an object");
        if (depth_ == 1 && target_)
            return fail(std::string("invalid type: ") + kind + ", expected a string or null for \"" + key_ + "\"");
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    std::function<std::uint64_t()> position_;
    Metadata result_;
    std::set<std::string> seen_;
    std::optional<std::string>* target_ = nullptr;
    std::string key_;
    std::size_t depth_ = 0;
    std::string error_;
};

// A read-only stream over memory that can tell how much has been taken.
class MemoryStreamBuf : public std::streambuf {
public:
    explicit MemoryStreamBuf(std::string_view data) {
        char* p = const_cast<char*>(data.data());
        setg(p, p, p + data.size());
    }

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        if (off != 0 || dir != std::ios_base::cur || !(which & std::ios_base::in)) return pos_type(off_type(-1));
        return pos_type(off_type(gptr() - eback()));
    }
};

// Counts what the parser has taken from a stream.
std::uint64_t stream_position(std::istream& in, std::streampos start) {
    const auto here = in.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in);
    if (here == std::streampos(-1) || start == std::streampos(-1)) return 0;
    return static_cast<std::uint64_t>(here - start);
}

template <class Input>
Result<Metadata> run(Input&& input, MetadataSax& sax) {
    try {
        if (!json::sax_parse(std::forward<Input>(input), &sax, json::input_format_t::json, true))
            return std::unexpected(sax.error().empty() ? std::string("invalid document") : sax.error());
    } catch (const json::exception&) {
        return std::unexpected(std::string("invalid document"));  // its text may quote the document
    } catch (const std::exception& e) {
        return std::unexpected(describe(e));
    }
    return std::move(sax.result());
}

}  // namespace

Result<Metadata> deserialize_metadata(std::string_view body) {
    MemoryStreamBuf buf(body);
    std::istream in(&buf);
    return deserialize_metadata(in);
}

Result<Metadata> deserialize_metadata(std::istream& body) {
    const std::streampos start = body.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in);
    MetadataSax sax([&] { return stream_position(body, start); });
    return run(body, sax);
}

}  // namespace zelk::updater
