// The files a batch's pages are made of: a folder given as LAYER stands for the pictures in it,
// and --base-dir pairs each layer with the picture of the same name there. A picture is known
// by its first bytes (PNG, TIFF, JPEG), never by its extension; hidden files are left out.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "files/path.hpp"

namespace preview {

// Whether the file starts as a picture the tool reads.
bool is_picture_file(const std::string& path);

// "p2" before "p10": runs of digits compare by their value, everything else byte by byte.
bool natural_less(const std::string& a, const std::string& b);

// A file's name without its folder and its extension ("p15.png" -> "p15"; a name starting
// with its only dot keeps it). The name alone is files/path's name_of.
std::string stem_of(const std::string& path);

// The pictures in `folder` (not hidden, not folders), as paths under it, in natural order;
// the other names that are not hidden go to `others` when given. False with the reason in
// `error` when the folder cannot be listed.
bool pictures_in(const std::string& folder, std::vector<std::string>& pictures,
                 std::string& error, std::vector<std::string>* others = nullptr);

// The bases in a --base-dir, by the stem of their names.
class BaseFolder {
   public:
    // False with the reason in `error` when the folder cannot be listed.
    bool open(const std::string& folder, std::string& error);
    // The base for `layer`: "" with the page's failure in `failure` when there is none or more
    // than one.
    std::string base_for(const std::string& layer, std::string& failure) const;
    // The bases no layer of `layers` pairs with, in natural order: each a page of its own, as
    // it is. Where two bases share a stem, the first stands for them with the failure that
    // names both in `failure`.
    struct Unpaired {
        std::string base, failure;
    };
    std::vector<Unpaired> without_layer(const std::vector<std::string>& layers) const;

   private:
    std::string folder_;  // as given, for messages
    std::map<std::string, std::vector<std::string>> by_stem_;  // paths, in natural order
    std::multimap<std::string, std::string> not_pictures_;     // by stem: named in a failure
};

}  // namespace preview
