#include "formats/reasons.hpp"

#include <cstring>

namespace preview {

const ReasonEntry kReasonList[] = {
#define DOTW_REASON_ENTRY(key, text) {#key, text},
    DOTW_REASONS(DOTW_REASON_ENTRY)
#undef DOTW_REASON_ENTRY
};
const std::size_t kReasonCount = sizeof kReasonList / sizeof kReasonList[0];

const ReasonEntry& reason_entry(Reason reason) { return kReasonList[std::size_t(reason)]; }

const ReasonEntry* find_reason(const std::string& key) {
    for (std::size_t i = 0; i < kReasonCount; ++i)
        if (key == kReasonList[i].key) return &kReasonList[i];
    return nullptr;
}

std::vector<std::string> reason_fields(const char* text) {
    std::vector<std::string> names;
    for (const char* p = std::strchr(text, '{'); p; p = std::strchr(p, '{')) {
        const char* close = std::strchr(p, '}');
        if (!close) break;
        std::string name(p + 1, close);
        bool seen = false;
        for (const std::string& n : names) seen = seen || n == name;
        if (!seen) names.push_back(name);
        p = close + 1;
    }
    return names;
}

namespace {

std::string filled(const char* p, const ReasonField* begin, const ReasonField* end) {
    std::string out;
    while (*p) {
        const char* open = std::strchr(p, '{');
        const char* close = open ? std::strchr(open, '}') : nullptr;
        if (!close) {
            out += p;
            break;
        }
        out.append(p, open);
        const std::string name(open + 1, close);
        const ReasonField* field = nullptr;
        for (const ReasonField* f = begin; f != end; ++f)
            if (name == f->name) field = f;
        if (field)
            out += field->value;
        else
            out.append(open, close + 1);
        p = close + 1;
    }
    return out;
}

}  // namespace

std::string reason_text(Reason reason, std::initializer_list<ReasonField> fields) {
    return filled(reason_entry(reason).text, fields.begin(), fields.end());
}

std::string reason_text(Reason reason, const std::vector<ReasonField>& fields) {
    return filled(reason_entry(reason).text, fields.data(), fields.data() + fields.size());
}

bool reason_text(const ReasonMatch& reason, std::string& text) {
    const ReasonEntry* entry = find_reason(reason.key);
    if (!entry) return false;
    std::vector<ReasonField> fields;
    for (const auto& v : reason.values) fields.emplace_back(v.first.c_str(), v.second);
    text = filled(entry->text, fields.data(), fields.data() + fields.size());
    return true;
}

namespace {

using Values = std::vector<std::pair<std::string, std::string>>;

// What a field's value looks like, by its name: a whole number, a size as size_text writes it
// ("4096 bytes", "1.5 GiB"), or any text (a path, a library's words).
const char* const kNumberFields[] = {
    "width", "height", "rows",       "row",         "total",     "bytes",     "most",
    "bits",  "page",   "pages",      "places",      "strip",     "tile",      "first",
    "last",  "space",  "components", "orientation", "baseWidth", "baseHeight"};
const char* const kSizeFields[] = {"need", "budget", "size", "free"};

bool named_in(const std::string& name, const char* const* names, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (name == names[i]) return true;
    return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_number(const std::string& m, std::size_t at, std::size_t end) {
    if (at < end && m[at] == '-') ++at;
    if (at == end) return false;
    for (; at < end; ++at)
        if (!is_digit(m[at])) return false;
    return true;
}

bool is_size(const std::string& m, std::size_t at, std::size_t end) {
    const std::size_t space = m.find(' ', at);
    if (space == std::string::npos || space >= end) return false;
    const std::string unit = m.substr(space + 1, end - space - 1);
    const std::size_t dot = m.find('.', at);
    if (dot < space) {
        if (!is_number(m, at, dot) || space != dot + 2 || !is_digit(m[dot + 1])) return false;
    } else if (!is_number(m, at, space)) {
        return false;
    }
    for (const char* u : {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"})
        if (unit == u) return true;
    return false;
}

bool value_fits(const std::string& name, const std::string& m, std::size_t at, std::size_t end) {
    if (named_in(name, kNumberFields, sizeof kNumberFields / sizeof *kNumberFields))
        return is_number(m, at, end);
    if (named_in(name, kSizeFields, sizeof kSizeFields / sizeof *kSizeFields))
        return is_size(m, at, end);
    return true;
}

// Whether message[at...] fits the text from `t` on, its fields taking the shortest values that
// let the rest fit; a field met again must have the value it had.
bool fits(const char* t, const std::string& m, std::size_t at, Values& values) {
    for (; *t && *t != '{'; ++t, ++at)
        if (at >= m.size() || m[at] != *t) return false;
    if (!*t) return at == m.size();
    const char* close = std::strchr(t, '}');
    if (!close) return false;
    const std::string name(t + 1, close);
    const char* rest = close + 1;
    for (const auto& v : values)
        if (v.first == name)
            return m.compare(at, v.second.size(), v.second) == 0 &&
                   fits(rest, m, at + v.second.size(), values);
    for (std::size_t end = at; end <= m.size(); ++end) {
        // The words after the field must start where it ends.
        if (*rest && *rest != '{' && (end >= m.size() || m[end] != *rest)) continue;
        if (!value_fits(name, m, at, end)) continue;
        values.emplace_back(name, m.substr(at, end - at));
        if (fits(rest, m, end, values)) return true;
        values.pop_back();
    }
    return false;
}

std::size_t own_words(const char* text) {
    std::size_t n = 0;
    bool in_field = false;
    for (const char* p = text; *p; ++p) {
        if (*p == '{') in_field = true;
        if (!in_field) ++n;
        if (*p == '}') in_field = false;
    }
    return n;
}

}  // namespace

bool match_reason(const std::string& message, ReasonMatch& match) {
    const ReasonEntry* best = nullptr;
    Values best_values;
    for (std::size_t i = 0; i < kReasonCount; ++i) {
        const ReasonEntry& entry = kReasonList[i];
        if (best && own_words(entry.text) <= own_words(best->text)) continue;
        Values values;
        if (!fits(entry.text, message, 0, values)) continue;
        best = &entry;
        best_values.swap(values);
    }
    if (!best) return false;
    match.key = best->key;
    match.values.swap(best_values);
    return true;
}

}  // namespace preview
