// A minimal streaming JSON writer for the report.
//
// Contract: the caller writes a well-formed sequence (beginObject/key/value/endObject);
// byte strings are written one code point per byte (U+0000..U+00FF), so a reader can
// decode them as Latin-1 to get the bytes back exactly.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace sim {

class JsonOut {
public:
    explicit JsonOut(std::FILE* f) : f_(f) {}

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view k);
    void bytes(std::string_view b); // as described above
    void text(std::string_view t) { bytes(t); }
    void number(double v);
    void integer(std::int64_t v);
    void boolean(bool v);

private:
    void separate();
    void writeString(std::string_view b);
    std::FILE* f_;
    bool first_ = true;
    bool afterKey_ = false;
};

} // namespace sim
