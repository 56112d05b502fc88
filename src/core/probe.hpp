#pragma once
// What a file system does with a small folder, file and link made in it: a
// probe made under a temporary name of this process's, which the sweep of
// the temporaries knows (core/file_systems.hpp names what it holds).

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace vorl_duvu::core::fs {

// What a file system did with a small folder and file made in it, for
// telling before a first change whether it can hold what the program
// promises of what it makes.
struct Probed {
    // The mount table's type of its file system, else none.
    std::optional<std::string> type;
    // The folder asked (set by whoever asked).
    std::filesystem::path where;
    // It gave the folder or the file a new inode number at a second look or
    // at a rename: what the program made cannot be known by its numbers.
    bool numbers_move = false;
    // A file in the folder could not be read back, whole, once the folder
    // was renamed.
    bool loses_renamed = false;
    // A symbolic link made there to an absolute path reads back as made
    // (some drivers refuse to read one that leads out of the mount).
    bool links_read_back = false;
    // The file made mode 0600 by this user, as the file system shows it.
    struct stat file {};
};
// In the open folder `folder`: makes a folder (a temporary name of this
// process's) holding a file of mode 0600 and a link to "/", looks at each
// twice, renames the folder, reads the file back, and removes it all. None
// where the folder cannot be made or filled there: the change meets that
// itself.
// Its own abandoned temporaries go from `folder` first (see
// `sweep_temporaries`), a cut probe's folder among them.
std::optional<Probed> probe(int folder);

}  // namespace vorl_duvu::core::fs
