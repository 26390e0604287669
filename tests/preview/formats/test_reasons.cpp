// The readers' reasons (formats/reasons.hpp): every key has its words in the page's
// web/strings.js in both languages, the English the same as the tool's and the Japanese with
// the same fields; every message made from an entry is found again as that entry with the same
// values, never as another; and a message the list does not hold is found as nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "formats/reasons.hpp"

namespace {

using preview::Reason;
using preview::ReasonMatch;

// ---- web/strings.js, read as far as its table of texts

struct Token {
    enum Kind { name, text, mark, end } kind;
    std::string value;
};

// JavaScript's tokens as far as strings.js's table needs them: names, quoted texts with their
// escapes undone, and single marks; comments and spaces skipped.
class Tokens {
   public:
    explicit Tokens(std::string source) : s_(std::move(source)) {}
    Token next() {
        for (;;) {
            while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
            if (s_.compare(i_, 2, "//") == 0) {
                i_ = std::min(s_.find('\n', i_), s_.size());
            } else if (s_.compare(i_, 2, "/*") == 0) {
                const std::size_t close = s_.find("*/", i_ + 2);
                i_ = close == std::string::npos ? s_.size() : close + 2;
            } else {
                break;
            }
        }
        if (i_ >= s_.size()) return {Token::end, ""};
        const char c = s_[i_];
        if (c == '\'' || c == '"' || c == '`') return quoted(c);
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$') {
            const std::size_t from = i_;
            while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) ||
                                      s_[i_] == '_' || s_[i_] == '$'))
                ++i_;
            return {Token::name, s_.substr(from, i_ - from)};
        }
        ++i_;
        return {Token::mark, std::string(1, c)};
    }

   private:
    Token quoted(char quote) {
        std::string out;
        for (++i_; i_ < s_.size() && s_[i_] != quote; ++i_) {
            if (s_[i_] != '\\' || i_ + 1 >= s_.size()) {
                out += s_[i_];
                continue;
            }
            const char e = s_[++i_];
            out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        }
        ++i_;
        return {Token::text, out};
    }
    std::string s_;
    std::size_t i_ = 0;
};

using Texts = std::map<std::string, std::map<std::string, std::string>>;  // language, key

// kText = { en: { key: 'text' + 'text', ... }, ja: { ... } }, whatever its layout.
Texts read_page_texts(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    Tokens tokens(all.str());
    Texts texts;
    for (Token t = tokens.next(); t.kind != Token::end; t = tokens.next()) {
        if (t.kind != Token::name || t.value != "kText") continue;
        if (tokens.next().value != "=" || tokens.next().value != "{") continue;
        for (Token lang = tokens.next(); lang.value != "}" && lang.kind != Token::end;
             lang = tokens.next()) {
            if (lang.value == ",") continue;
            if (tokens.next().value != ":" || tokens.next().value != "{") return texts;
            std::map<std::string, std::string>& table = texts[lang.value];
            Token key = tokens.next();
            while (key.value != "}" && key.kind != Token::end) {
                if (tokens.next().value != ":") return texts;
                std::string text;
                Token part = tokens.next();
                while (part.kind == Token::text) {
                    text += part.value;
                    part = tokens.next();
                    if (part.value != "+") break;
                    part = tokens.next();
                }
                table[key.value] = text;
                key = part.value == "," ? tokens.next() : part;
            }
        }
        break;
    }
    return texts;
}

std::vector<std::string> sorted_fields(const std::string& text) {
    std::vector<std::string> f = preview::reason_fields(text.c_str());
    std::sort(f.begin(), f.end());
    return f;
}

TEST(Reasons, EveryKeyHasItsWordsInThePageInBothLanguagesWithTheSameFields) {
    const Texts texts = read_page_texts(DOTW_WEB_STRINGS_PATH);
    ASSERT_TRUE(texts.count("en") && texts.count("ja"))
        << "no kText.en and kText.ja in " << DOTW_WEB_STRINGS_PATH;
    ASSERT_GT(texts.at("en").size(), preview::kReasonCount);
    for (std::size_t i = 0; i < preview::kReasonCount; ++i) {
        const preview::ReasonEntry& r = preview::kReasonList[i];
        SCOPED_TRACE(r.key);
        for (const char* lang : {"en", "ja"}) {
            ASSERT_TRUE(texts.at(lang).count(r.key)) << "no " << lang << " words in strings.js";
            EXPECT_EQ(sorted_fields(texts.at(lang).at(r.key)), sorted_fields(r.text)) << lang;
        }
        EXPECT_EQ(texts.at("en").at(r.key), r.text);
    }
}

TEST(Reasons, TheKeysAreOnceEachAndInCamelCase) {
    std::set<std::string> keys;
    for (std::size_t i = 0; i < preview::kReasonCount; ++i) {
        const std::string key = preview::kReasonList[i].key;
        EXPECT_TRUE(keys.insert(key).second) << key;
        EXPECT_TRUE(std::islower(static_cast<unsigned char>(key[0]))) << key;
        EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c));
        })) << key;
        EXPECT_EQ(preview::find_reason(key), &preview::kReasonList[i]);
    }
    EXPECT_EQ(preview::find_reason("noSuchReason"), nullptr);
    EXPECT_STREQ(preview::reason_entry(Reason::tiffSignedSamples).key, "tiffSignedSamples");
}

// ---- made and found again

// Values for every field of the list, in two sets: plain ones, and ones that read like the
// words around them (brackets, "; ", " of ", another entry's words) to tempt a matcher astray.
const std::map<std::string, std::vector<std::string>> kSamples = {
    {"width", {"640", "65537"}},
    {"height", {"480", "3"}},
    {"baseWidth", {"600", "1"}},
    {"baseHeight", {"400", "65536"}},
    {"rows", {"17", "0"}},
    {"row", {"12", "480"}},
    {"total", {"64", "8"}},
    {"bytes", {"4096", "1"}},
    {"most", {"65536", "65500"}},
    {"bits", {"32", "3"}},
    {"page", {"5", "1"}},
    {"pages", {"3", "2"}},
    {"places", {"2", "11"}},
    {"orientation", {"6", "3"}},
    {"strip", {"3", "1"}},
    {"tile", {"7", "12"}},
    {"first", {"1", "65"}},
    {"last", {"64", "128"}},
    {"space", {"4", "0"}},
    {"components", {"4", "1"}},
    {"need", {"1.5 GiB", "980 MiB"}},
    {"budget", {"1.0 GiB", "512 MiB"}},
    {"size", {"3.2 GiB", "12 bytes"}},
    {"free", {"200 MiB", "0 bytes"}},
    {"folder", {"/tmp", "/mnt/scratch (2); more"}},
    {"detail",
     {"TIFFReadDirectory: Sanity check on directory count failed",
      "Premature end of JPEG file (at 3 of 4); no page in it) (scanline size"}},
};

std::string formatted(const preview::ReasonEntry& entry,
                      const std::vector<std::pair<std::string, std::string>>& values) {
    std::string text = entry.text;
    for (const auto& v : values) {
        const std::string field = "{" + v.first + "}";
        for (std::size_t at = text.find(field); at != std::string::npos;
             at = text.find(field, at + v.second.size()))
            text.replace(at, field.size(), v.second);
    }
    return text;
}

TEST(Reasons, EveryEntryMadeWithSampleValuesIsFoundAgainAsItselfWithThoseValues) {
    for (std::size_t set = 0; set < 2; ++set)
        for (std::size_t i = 0; i < preview::kReasonCount; ++i) {
            const preview::ReasonEntry& entry = preview::kReasonList[i];
            SCOPED_TRACE(std::string(entry.key) + ", sample set " + std::to_string(set));
            std::vector<std::pair<std::string, std::string>> values;
            for (const std::string& name : preview::reason_fields(entry.text)) {
                const auto sample = kSamples.find(name);
                ASSERT_NE(sample, kSamples.end()) << "no sample value for {" << name << "}";
                values.emplace_back(name, sample->second[set]);
            }
            const std::string message = formatted(entry, values);
            ReasonMatch match;
            ASSERT_TRUE(preview::match_reason(message, match)) << message;
            EXPECT_EQ(match.key, entry.key) << message;
            EXPECT_EQ(match.values, values) << message;
            std::string again = "untouched";
            EXPECT_TRUE(preview::reason_text(match, again));
            EXPECT_EQ(again, message);
        }
}

TEST(Reasons, ReasonTextFillsTheFieldsByNameAndNumbersInDecimal) {
    const struct {
        std::string made, want;
    } cases[] = {
        {preview::reason_text(Reason::tiffSignedSamples, {{"bits", 16}}),
         "has signed 16-bit samples; this tool reads unsigned ones: save it with unsigned samples"},
        {preview::reason_text(Reason::truncatedRows,
                              {{"height", 53u}, {"rows", 0}, {"bytes", 4096ull}, {"width", 7}}),
         "truncated: the file ends after 0 of its 53 rows (4096 bytes, the header claims 7x53 "
         "pixels)"},
        {preview::reason_text(Reason::tiffDamaged, {{"detail", std::string("a (b) c")}}),
         "damaged TIFF (a (b) c)"},
        {preview::reason_text(Reason::fileEmpty), "is empty"},
        // A field not given shows as its name: a slip in a reader is seen in its message.
        {preview::reason_text(Reason::tiffNoSuchPage, {{"pages", 2}}),
         "has 2 pages; there is no page {page}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.made, c.want);
    std::string text = "untouched";
    EXPECT_FALSE(preview::reason_text(ReasonMatch{"noSuchReason", {}}, text));
    EXPECT_EQ(text, "untouched");
}

TEST(Reasons, AMessageFoundPrefersTheToolsOwnWordsOverALibrarysFreeText) {
    const struct {
        const char* message;
        const char* key;
        std::vector<std::pair<std::string, std::string>> values;
    } cases[] = {
        {"damaged TIFF (no page in it)", "tiffNoPage", {}},
        {"damaged TIFF (TIFFFetchDirectory: Can not read TIFF directory count)",
         "tiffDamaged",
         {{"detail", "TIFFFetchDirectory: Can not read TIFF directory count"}}},
        {"damaged or truncated TIFF at row 0 of 53 (its JPEG stream ends before its end marker)",
         "tiffCutOjpegEnds",
         {{"row", "0"}, {"height", "53"}}},
        {"damaged or truncated TIFF at row 9 of 53 (LZWDecode: Corrupted LZW table at scanline 9)",
         "tiffCut",
         {{"row", "9"},
          {"height", "53"},
          {"detail", "LZWDecode: Corrupted LZW table at scanline 9"}}},
        {"has 4 pages; there is no page 9", "tiffNoSuchPage", {{"pages", "4"}, {"page", "9"}}},
        {"after the picture data: ", "afterPictureData", {{"detail", ""}}},
    };
    for (const auto& c : cases) {
        ReasonMatch match;
        ASSERT_TRUE(preview::match_reason(c.message, match)) << c.message;
        EXPECT_EQ(match.key, c.key) << c.message;
        EXPECT_EQ(match.values, c.values) << c.message;
    }
}

TEST(Reasons, AMessageNotInTheListIsFoundAsNothing) {
    for (const char* message :
         {"", "No such file or directory", "is empty.", "damaged TIFF", "damaged TIFF (x",
          // The height said twice, differently: not the tool's message.
          "truncated: the file ends after 3 of its 9 rows (10 bytes, the header claims 4x8 pixels)",
          "has signed 16-bit samples; this tool reads unsigned ones"}) {
        ReasonMatch match;
        match.key = "untouched";
        EXPECT_FALSE(preview::match_reason(message, match)) << message << " as " << match.key;
        EXPECT_EQ(match.key, "untouched");
    }
}

}  // namespace
