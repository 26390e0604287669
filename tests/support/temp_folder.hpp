// A folder of the test's own, made fresh with mkdtemp and removed, with everything in it, when
// the object goes: no fixed path is shared between runs of the suite.
#pragma once

#include <string>

namespace testing_support {

class TempFolder {
   public:
    // "<parent>/<stem>-XXXXXX"; the parent is TMPDIR when set, /tmp otherwise, unless given
    // (a folder that every user can reach, for a child that runs as another user).
    explicit TempFolder(const std::string& stem, const char* parent = nullptr);
    ~TempFolder();  // removes the folder; a failure to remove it fails the test
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string path(const std::string& name) const { return path_ + "/" + name; }
    std::string operator/(const std::string& name) const { return path(name); }

   private:
    std::string path_;
};

}  // namespace testing_support
