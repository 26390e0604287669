#include "files/plugin_location.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

// Both set by the build, relative to the folder of the program:
//   DOTW_PLUGIN_FROM_BINDIR  the installed plug-in, e.g. "../lib/dotw/libdotw.so"
//   DOTW_PLUGIN_FROM_BUILD   the plug-in in the build tree, e.g. "../../src/libdotw.so"
// and DOTW_PLUGIN_FILE_NAME, the plug-in's file name; the same three DOTW_PDF_MODULE_* for the
// PDF module.

namespace preview {

namespace {

// The folder this program was started from, with symbolic links resolved; empty if unknown.
std::string program_folder() {
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
    const std::string exe(buffer.data(), static_cast<std::size_t>(n));
    const std::size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

// "/a/b/../c/./d" -> "/a/c/d". The program's folder has no symbolic links left, so dropping a
// name before ".." names the same file, and messages show a plain path.
std::string without_dot_segments(const std::string& path) {
    std::vector<std::string> kept;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (!part.empty() && part != ".") {
            kept.push_back(part);
        }
        start = end + 1;
    }
    std::string result;
    for (const std::string& part : kept) result += "/" + part;
    return result.empty() ? "/" : result;
}

bool is_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// `from_bindir` and `from_build` relative to the program's folder; `file_name` alone when the
// program's folder is unknown (the loader's own search).
std::string beside_program(const char* from_bindir, const char* from_build, const char* file_name) {
    const std::string folder = program_folder();
    if (folder.empty()) return file_name;
    const std::string installed = without_dot_segments(folder + "/" + from_bindir);
    if (is_file(installed)) return installed;
    const std::string built = without_dot_segments(folder + "/" + from_build);
    if (is_file(built)) return built;
    return installed;
}

}  // namespace

std::string default_plugin_path() {
    return beside_program(DOTW_PLUGIN_FROM_BINDIR, DOTW_PLUGIN_FROM_BUILD, DOTW_PLUGIN_FILE_NAME);
}

std::string default_pdf_module_path() {
    return beside_program(DOTW_PDF_MODULE_FROM_BINDIR, DOTW_PDF_MODULE_FROM_BUILD,
                          DOTW_PDF_MODULE_FILE_NAME);
}

}  // namespace preview
