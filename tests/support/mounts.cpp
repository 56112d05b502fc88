#include "support/mounts.hpp"

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

namespace vorl_duvu::test {

namespace {

std::string& last_failure() {
    static std::string text;
    return text;
}

std::unique_ptr<Mount> failed(const std::string& what) {
    last_failure() = what;
    return nullptr;
}

}  // namespace

std::unique_ptr<Mount> Mount::tmpfs(const std::filesystem::path& at, const std::string& options) {
    if (::geteuid() != 0) return failed("mounting a file system needs root");
    std::filesystem::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.empty() ? nullptr : options.c_str()) != 0)
        return failed(std::string("mount -t tmpfs: ") + std::strerror(errno));
    return std::unique_ptr<Mount>(new Mount(at));
}

std::unique_ptr<Mount> Mount::overlay(const std::filesystem::path& lower, const std::filesystem::path& at) {
    if (::geteuid() != 0) return failed("mounting a file system needs root");
    const auto upper = at.parent_path() / (at.filename().string() + ".upper");
    const auto work = at.parent_path() / (at.filename().string() + ".work");
    for (const auto& dir : {at, upper, work}) std::filesystem::create_directories(dir);
    const std::string options = "lowerdir=" + lower.string() + ",upperdir=" + upper.string() +
                                ",workdir=" + work.string();
    if (::mount("overlay", at.c_str(), "overlay", 0, options.c_str()) != 0)
        return failed(std::string("mount -t overlay: ") + std::strerror(errno));
    return std::unique_ptr<Mount>(new Mount(at));
}

std::string Mount::why_not() { return last_failure(); }

Mount::~Mount() { ::umount2(at_.c_str(), MNT_DETACH); }

}  // namespace vorl_duvu::test
