#include "command_line/page_files.hpp"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "formats/loaders.hpp"

namespace preview {

bool is_picture_file(const std::string& path) { return loader_of_file(path) != nullptr; }

bool natural_less(const std::string& a, const std::string& b) {
    // isdigit is undefined for negative values, which a plain char above 127 can give, hence the
    // cast.
    const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            // Compare the runs by value: without their leading zeros, the longer is larger.
            std::size_t i_end = i, j_end = j;
            while (i_end < a.size() && digit(a[i_end])) ++i_end;
            while (j_end < b.size() && digit(b[j_end])) ++j_end;
            // The last digit of a run is kept even when it is 0, so "000" becomes "0". "007"
            // against "12" compares "7" with "12", and length 1 is less than 2. No number is
            // built, so a long run cannot overflow.
            std::size_t i_first = i, j_first = j;
            while (i_first + 1 < i_end && a[i_first] == '0') ++i_first;
            while (j_first + 1 < j_end && b[j_first] == '0') ++j_first;
            const std::size_t i_len = i_end - i_first, j_len = j_end - j_first;
            if (i_len != j_len) return i_len < j_len;
            const int c = a.compare(i_first, i_len, b, j_first, j_len);
            if (c != 0) return c < 0;
            i = i_end, j = j_end;
        } else {
            if (a[i] != b[j])
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i, ++j;
        }
    }
    // The name that ran out first comes first: "p2" before "p2a".
    if ((i < a.size()) != (j < b.size())) return i >= a.size();
    return a < b;  // equal but for leading zeros: "p02" and "p2" still have one order
}

std::string stem_of(const std::string& path) {
    std::string name = name_of(path);
    const auto dot = name.find_last_of('.');
    // Only the last extension goes: "a.tar.gz" gives "a.tar".
    if (dot != std::string::npos && dot != 0) name.erase(dot);
    return name;
}

namespace {

std::string under(const std::string& folder, const std::string& name) {
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

bool pictures_in(const std::string& folder, std::vector<std::string>& paths,
                 std::string& error, std::vector<std::string>* others) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        error = std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    // Skipping a leading dot also drops the "." and ".." entries.
    while (const dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end(), natural_less);
    for (const std::string& n : names) {
        const std::string path = under(folder, n);
        if (is_picture_file(path))
            paths.push_back(path);
        else if (others)
            others->push_back(path);
    }
    return true;
}

bool BaseFolder::open(const std::string& folder, std::string& error) {
    folder_ = folder;
    by_stem_.clear();
    not_pictures_.clear();
    std::vector<std::string> paths, others;
    if (!pictures_in(folder, paths, error, &others)) return false;
    for (const std::string& p : paths) by_stem_[stem_of(p)].push_back(p);
    for (const std::string& p : others) not_pictures_.emplace(stem_of(p), p);
    return true;
}

// Only the stems have to agree: tones/p15.png finds pages/p15.tif. With p15.png and p15.tif both
// in the folder no choice is made, and the page fails with both names.
std::string BaseFolder::base_for(const std::string& layer, std::string& failure) const {
    const std::string shown = !folder_.empty() && folder_.back() == '/' ? folder_ : folder_ + "/";
    const auto at = by_stem_.find(stem_of(layer));
    if (at == by_stem_.end()) {
        failure = "no base for " + layer + " in " + shown;
        const auto near = not_pictures_.find(stem_of(layer));
        if (near != not_pictures_.end())
            failure += " (" + near->second + " is no PNG, TIFF or JPEG picture)";
        return "";
    }
    const std::vector<std::string>& found = at->second;
    if (found.size() == 1) return found[0];
    std::string names;
    for (std::size_t i = 0; i < found.size(); ++i)
        names += (i == 0 ? "" : i + 1 == found.size() ? " and " : ", ") + found[i];
    failure = std::to_string(found.size()) + " bases for " + layer + " in " + shown + ": " +
              names + "; keep one";
    return "";
}

std::vector<BaseFolder::Unpaired> BaseFolder::without_layer(
    const std::vector<std::string>& layers) const {
    std::vector<std::string> stems;
    for (const std::string& l : layers) stems.push_back(stem_of(l));
    std::sort(stems.begin(), stems.end());
    std::vector<Unpaired> found;
    for (const auto& [stem, paths] : by_stem_) {
        if (std::binary_search(stems.begin(), stems.end(), stem)) continue;
        Unpaired u{paths.front(), ""};
        if (paths.size() > 1) base_for(paths.front(), u.failure);
        found.push_back(u);
    }
    std::stable_sort(found.begin(), found.end(), [](const Unpaired& a, const Unpaired& b) {
        return natural_less(name_of(a.base), name_of(b.base));
    });
    return found;
}

}  // namespace preview
