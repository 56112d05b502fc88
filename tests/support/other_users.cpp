#include "support/other_users.hpp"

#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_systems.hpp"
#include "support/scratch_dir.hpp"
#include "test_paths.hpp"

namespace vorl_duvu::test {

namespace stdfs = std::filesystem;

bool can_act_as_others() { return ::geteuid() == 0 && ::access(kSetpriv, X_OK) == 0; }

namespace {

// The folder holding the reachable program, removed by the process that
// made it (a forked child that ends through exit leaves it).
struct ReachableCopy {
    ReachableCopy() : owner(::getpid()) {
        const stdfs::path at = dir.path() / "zuvu-zuzi";
        std::error_code ec;
        stdfs::create_hard_link(ZUVU_EXE, at, ec);
        if (ec) stdfs::copy_file(ZUVU_EXE, at);
        if (::chmod(dir.path().c_str(), 0755) != 0 || ::chmod(at.c_str(), 0755) != 0)
            throw std::runtime_error("cannot open " + at.string() + " to every user");
        // Every folder above it must let others pass, or the copy helps no
        // one: a temporary folder under a private home is no place for it.
        for (stdfs::path up = dir.path(); up != up.parent_path(); up = up.parent_path()) {
            struct stat st {};
            if (::stat(up.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
                throw std::runtime_error("another user cannot pass " + up.string() + " to reach " + at.string() +
                                         ": set TMPDIR to a folder every user may pass through");
        }
        path = at;
    }
    ~ReachableCopy() {
        if (::getpid() != owner) dir.keep();
    }
    ScratchDir dir{"program-"};
    pid_t owner;
    stdfs::path path;
};

}  // namespace

const stdfs::path& program_others_reach() {
    // The copy's folder is removed at exit through the mount table, a
    // static read once: read before the copy is made, it is destroyed
    // after it.
    (void)core::fs::mounted_type(0);
    static const auto copy = std::make_unique<ReachableCopy>();
    return copy->path;
}

std::vector<std::string> setpriv_as(const OtherUser& user) {
    std::vector<std::string> line = {"--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.gid)};
    if (user.groups.empty()) {
        line.push_back("--clear-groups");
    } else {
        std::string groups;
        for (const gid_t g : user.groups) groups += (groups.empty() ? "" : ",") + std::to_string(g);
        line.push_back("--groups=" + groups);
    }
    if (user.umask) line.insert(line.end(), {"/bin/sh", "-c", "umask " + *user.umask + " && exec \"$@\"", "sh"});
    return line;
}

RunResult run_as(const CliRunner& cli, const OtherUser& user, const std::vector<std::string>& args,
                 RunOptions options) {
    std::vector<std::string> line = setpriv_as(user);
    line.push_back(program_others_reach().string());
    line.insert(line.end(), args.begin(), args.end());
    options.program = kSetpriv;
    return cli.run(line, options);
}

}  // namespace vorl_duvu::test
