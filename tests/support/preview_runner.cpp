#include "support/preview_runner.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace testing_support {

std::vector<std::string> names_in(const std::string& folder,
                                  const std::vector<std::string>& left_out) {
    std::vector<std::string> names;
    FILE* ls = popen(("ls -A '" + folder + "'").c_str(), "r");
    std::array<char, 512> line{};
    while (ls && fgets(line.data(), int(line.size()), ls)) {
        std::string n = line.data();
        n.erase(n.find_last_not_of('\n') + 1);
        if (std::find(left_out.begin(), left_out.end(), n) == left_out.end()) names.push_back(n);
    }
    if (ls) pclose(ls);
    std::sort(names.begin(), names.end());
    return names;
}

std::size_t unnamed_files_in(pid_t pid, const std::string& folder) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
    std::size_t count = 0;
    for (int fd = 3; fd < 256; ++fd) {
        char target[4096];
        const ssize_t n = ::readlink((fds + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string t(target, std::size_t(n));
        if (t.rfind(folder + "/#", 0) == 0 && t.find(" (deleted)") != std::string::npos) ++count;
    }
    return count;
}

bool has_unnamed_file_in(pid_t pid, const std::string& folder) {
    return unnamed_files_in(pid, folder) > 0;
}

bool temporary_appears(pid_t pid, const std::string& folder, const std::string& output) {
    bool seen = false;
    for (int i = 0; i < 1000 && !seen; ++i) {
        for (const auto& n : names_in(folder, {}))
            seen = seen || (n[0] == '.' && n.find(output) != std::string::npos);
        seen = seen || has_unnamed_file_in(pid, folder);
        if (!seen) ::usleep(10000);
    }
    return seen;
}

}  // namespace testing_support
