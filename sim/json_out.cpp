/*
 * Streams JSON to a FILE with two flags in place of a stack. Keys, values and opening brackets
 * call separate(), which writes the comma that is due; a closing bracket does not.
 */
#include "json_out.h"

#include <cinttypes>
#include <cmath>

namespace sim {

void JsonOut::separate() {
    if (afterKey_) {
        // The value right after a key takes no comma; first_ is already false from the key.
        afterKey_ = false;
        return;
    }
    if (!first_) {
        std::fputc(',', f_);
    }
    first_ = false;
}

void JsonOut::beginObject() {
    separate();
    std::fputc('{', f_);
    first_ = true;
}

void JsonOut::endObject() {
    std::fputc('}', f_);
    // The closed object was itself an element of whatever encloses it, so the next one there needs
    // a comma.
    first_ = false;
}

void JsonOut::beginArray() {
    separate();
    std::fputc('[', f_);
    first_ = true;
}

void JsonOut::endArray() {
    std::fputc(']', f_);
    first_ = false;
}

void JsonOut::key(std::string_view k) {
    separate();
    writeString(k);
    std::fputc(':', f_);
    afterKey_ = true;
}

void JsonOut::bytes(std::string_view b) {
    separate();
    writeString(b);
}

void JsonOut::writeString(std::string_view b) {
    std::fputc('"', f_);
    for (const char c : b) {
        const auto u = static_cast<unsigned char>(c);
        if (u == '"' || u == '\\') {
            std::fputc('\\', f_);
            std::fputc(u, f_);
        } else if (u < 0x20 || u == 0x7f) {
            std::fprintf(f_, "\\u%04x", u);
        } else if (u >= 0x80) {
            // Two-byte UTF-8 for U+0080 to U+00FF: 0xE9 gives 0xC3 0xA9.
            std::fputc(0xC0 | (u >> 6), f_);
            std::fputc(0x80 | (u & 0x3F), f_);
        } else {
            std::fputc(u, f_);
        }
    }
    std::fputc('"', f_);
}

void JsonOut::number(double v) {
    separate();
    if (!std::isfinite(v)) {
        // JSON has no NaN or infinity.
        v = 0;
    }
    std::fprintf(f_, "%.3f", v);
}

void JsonOut::integer(std::int64_t v) {
    separate();
    std::fprintf(f_, "%" PRId64, v);
}

void JsonOut::boolean(bool v) {
    separate();
    std::fputs(v ? "true" : "false", f_);
}

} // namespace sim
