#include "support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace testing_support {

TempFolder::TempFolder(const std::string& stem, const char* parent) {
    const char* tmp = parent ? parent : std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
}

TempFolder::~TempFolder() {
    if (path_.empty()) return;
    std::error_code e;
    std::filesystem::remove_all(path_, e);
    EXPECT_FALSE(e) << "removing " << path_ << ": " << e.message();
}

}  // namespace testing_support
