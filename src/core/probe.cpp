/*
 * Finds out how the file system under a folder behaves by trying it out. It makes a temporary
 * directory with a file and a link inside, compares inode numbers seen through descriptors and
 * through names, then renames the directory and reads the file again. The findings are returned
 * only if the setup steps succeed; otherwise the result is absent. Both temporary names are
 * cleaned up at the end.
 */
#include "core/probe.hpp"

#include "core/file_systems.hpp"
#include "core/fs.hpp"
#include "core/interrupted.hpp"
#include "core/temporary.hpp"
#include "core/test_hooks.hpp"

#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace vorl_duvu::core::fs {

std::optional<Probed> probe(int folder) {
    sweep_temporaries(folder);
    const std::string made = next_temporary_name();
    const std::string moved = next_temporary_name();
    if (::mkdirat(folder, made.c_str(), 0700) != 0) return std::nullopt;
    std::optional<Probed> found;
    const auto differ = [](const struct stat& a, const struct stat& b) { return a.st_ino != b.st_ino; };
    constexpr std::string_view kBytes = kProbeBytes;
    const std::string file_name(kProbeFile);
    const std::string link_name(kProbeLink);
    {
        const Fd inside(::openat(folder, made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const Fd file(inside.valid() ? ::openat(inside.get(), file_name.c_str(),
                                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                                     : -1);
        Probed seen;
        struct stat held {};
        struct stat named {};
        struct stat again {};
        // A file system without modes answers the fchmod with an error.
        if (file.valid() && retry_interrupted([&] {
                                return ::write(file.get(), kBytes.data(), kBytes.size());
                            }) == static_cast<ssize_t>(kBytes.size()) &&
            (::fchmod(file.get(), 0600), ::fstat(file.get(), &seen.file) == 0) &&
            ::fstatat(inside.get(), file_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            ::fstat(inside.get(), &held) == 0 && ::fstatat(folder, made.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0) {
            seen.type = mounted_type(held.st_dev);
            // Two looks at each, by its descriptor and by its name.
            seen.numbers_move = differ(seen.file, named) || differ(held, again);
            // The buffer has room for more than the one byte expected, so a longer target shows up
            // as a length other than 1.
            char target[4] = {};
            seen.links_read_back = ::symlinkat("/", inside.get(), link_name.c_str()) == 0 &&
                                   ::readlinkat(inside.get(), link_name.c_str(), target, sizeof target) == 1 &&
                                   target[0] == '/';
            signal_point("probe-made");
            // If the rename is refused, the findings so far stand and `loses_renamed` keeps its
            // initial value.
            if (rename_noreplace(folder, made.c_str(), folder, moved.c_str()) == 0) {
                struct stat renamed {};
                // A directory that cannot be found under its new name counts as moved numbers too.
                seen.numbers_move = seen.numbers_move ||
                                    ::fstatat(folder, moved.c_str(), &renamed, AT_SYMLINK_NOFOLLOW) != 0 ||
                                    differ(held, renamed);
                const std::string path = moved + "/" + file_name;
                const Fd back(::openat(folder, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
                // kProbeBytes must fit in these 8 bytes: a longer text could never be read back in
                // full, and `loses_renamed` would come out true everywhere.
                char read_back[8] = {};
                seen.loses_renamed = !back.valid() || retry_interrupted([&] {
                                                          return ::read(back.get(), read_back, sizeof read_back);
                                                      }) != static_cast<ssize_t>(kBytes.size()) ||
                                     std::string_view(read_back, kBytes.size()) != kBytes;
            }
            // Done after the rename, so that a number which changes only then is reported as well.
            if (seen.numbers_move) numbers_seen_moving(held.st_dev);
            found = std::move(seen);
        }
    }
    // The block above has closed its descriptors by now. Both names are tried because the
    // directory may stand under either, depending on whether the rename happened.
    for (const auto& name : {made, moved}) remove_tree_at(folder, name.c_str());
    return found;
}

}  // namespace vorl_duvu::core::fs
