// The few JSON objects the page's module hands the page: built as text, strings escaped, and
// copied into memory the page frees with free().
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace web_json {

inline std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;  // UTF-8 passes as it is
        }
    }
    return out + "\"";
}

// {"name":value,...}, members in the order they are added.
class Object {
   public:
    Object& raw(const char* name, const std::string& json) {
        text_ += (text_.empty() ? "{" : ",") + quoted(name) + ":" + json;
        return *this;
    }
    Object& text(const char* name, const std::string& value) { return raw(name, quoted(value)); }
    Object& boolean(const char* name, bool value) { return raw(name, value ? "true" : "false"); }
    Object& number(const char* name, double value) {
        char digits[32];
        std::snprintf(digits, sizeof digits, "%.17g", value);
        return raw(name, digits);
    }
    std::string str() const { return text_.empty() ? "{}" : text_ + "}"; }

   private:
    std::string text_;
};

// A NUL-terminated copy for the page; null when there is no memory for it.
inline char* copy(const std::string& s) {
    char* out = static_cast<char*>(std::malloc(s.size() + 1));
    if (out) std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

}  // namespace web_json
