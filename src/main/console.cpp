#include "main/console.hpp"

#include <cerrno>
#include <cstdio>

#include "base/utf8.hpp"
#include "platform/os_error.hpp"

namespace vantrell {

namespace {

void append_code_escape(std::string& out, unsigned code) {
    constexpr char kHex[] = "0123456789abcdef";
    out += "\\u{";
    out += kHex[(code >> 4) & 0xF];
    out += kHex[code & 0xF];
    out += '}';
}

// Archive contents end up in these texts (identifiers, type names, payload names inside
// messages), so no byte of them may reach the terminal as a control sequence: C0 controls, DEL
// and C1 controls become \u{XX}, invalid UTF-8 becomes U+FFFD. `debug` adds the escapes of the
// quoted form.
std::string escape_for_terminal(std::string_view text, bool debug) {
    const std::string valid = utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if (debug) {
            switch (c) {
                case '"': out += "\\\""; continue;
                case '\\': out += "\\\\"; continue;
                case '\t': out += "\\t"; continue;
                case '\r': out += "\\r"; continue;
                case '\n': out += "\\n"; continue;
                default: break;
            }
        }
        const std::size_t control = control_character_length(valid, i);
        if (control == 1) {
            append_code_escape(out, c);
        } else if (control == 2) {
            // A C1 control is escaped as its code point, the byte after the 0xC2.
            append_code_escape(out, static_cast<unsigned char>(valid[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::string terminal_safe(std::string_view text) { return escape_for_terminal(text, false); }

std::string terminal_safe_quoted(std::string_view text) { return escape_for_terminal(text, true); }

Status write_stdout(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        return with_context(Status(os_error(errno)), "Cannot write to standard output");
    }
    return {};
}

}  // namespace vantrell
