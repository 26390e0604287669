// The host's loader of shared libraries, in process: its words for a library it cannot load
// (the file left to the caller to name), the plug-in's words built on them, and a library
// closed again unless kept.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "module_loader.hpp"
#include "plugin_host.hpp"

#include "support/temp_folder.hpp"

namespace {

class Loader : public testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        not_a_library_ = folder_ / "words.so";
        std::FILE* f = std::fopen(not_a_library_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("not a library, only words that fill more than an ELF header would\n", f);
        std::fclose(f);
    }
    testing_support::TempFolder folder_{"dotw-loader"};
    std::string dir_ = folder_.path();
    std::string not_a_library_;
};

bool loaded(const std::string& path) {
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) ::dlclose(h);
    return h != nullptr;
}

// What the loader says, without the file's name (which the caller gives in its own words).
TEST_F(Loader, ALibraryThatCannotBeLoadedIsRefusedWithTheLoadersReason) {
    struct Case {
        std::string path;
        const char* reason;  // in the loader's words
    };
    for (const Case& c : {Case{dir_ + "/no-such.so", "No such file or directory"},
                          Case{not_a_library_, "invalid ELF header"}}) {
        SCOPED_TRACE(c.path);
        dotw_host::Module m;
        std::string error;
        EXPECT_FALSE(m.open(c.path, error));
        EXPECT_FALSE(m.is_open());
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(error.find(c.path), std::string::npos) << error;
        EXPECT_EQ(m.symbol("merge"), nullptr);
        // The plug-in's words: "cannot load: " and the reason.
        dotw_host::PluginApi api;
        std::string plugin_error;
        EXPECT_FALSE(dotw_host::load_plugin(c.path, api, plugin_error));
        EXPECT_EQ(plugin_error, "cannot load: " + error);
    }
}

// A library's exports by name; it is closed with its object, unless kept.
TEST_F(Loader, ALibraryIsClosedWithItsObjectUnlessKept) {
    {
        dotw_host::Module m;
        std::string error;
        ASSERT_TRUE(m.open(DOTW_INCOMPLETE_PLUGIN_PATH, error)) << error;
        EXPECT_NE(m.symbol("blend"), nullptr);
        EXPECT_EQ(m.symbol("merge"), nullptr);
        EXPECT_TRUE(loaded(DOTW_INCOMPLETE_PLUGIN_PATH));
    }
    EXPECT_FALSE(loaded(DOTW_INCOMPLETE_PLUGIN_PATH));
    // A plug-in without all five exports is refused, and not left loaded.
    dotw_host::PluginApi api;
    std::string error;
    EXPECT_FALSE(dotw_host::load_plugin(DOTW_INCOMPLETE_PLUGIN_PATH, api, error));
    EXPECT_EQ(error, "export not found: merge");
    EXPECT_FALSE(loaded(DOTW_INCOMPLETE_PLUGIN_PATH));
    // The plug-in, once loaded, stays.
    ASSERT_TRUE(dotw_host::load_plugin(DOTW_PLUGIN_PATH, api, error)) << error;
    EXPECT_NE(api.merge, nullptr);
    EXPECT_TRUE(loaded(DOTW_PLUGIN_PATH));
    EXPECT_GT(api.get_blend_func_count(), 0);
}

}  // namespace
