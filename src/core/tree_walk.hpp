#pragma once
// The one walk of a tree this program makes: the module's sum, a flush, the
// size a flush weighs, the digests of delivered folders and the skills'
// comparisons all go through it, so that they agree on what a tree holds and
// where it ends.

#include <dirent.h>

#include <cstddef>
#include <string>

#include "core/fs.hpp"

namespace vorl_duvu::core::fs {

// How many entries a walk meets at most: far above any package's tree, a
// bound only on a folder without end.
inline constexpr std::size_t kMaxTreeEntries = 200000;

// One entry as the walk meets it.
struct TreeEntry {
    int folder;               // the open folder that holds it
    const std::string& name;  // its name there
    const std::string& path;  // below the top, its parts joined by "/"
    // A DT_ value: the listing's, or where the listing says none, a status's
    // (no link followed). A hint read with the name: only what the visitor
    // opens is what it judges.
    unsigned char type;
    int depth;  // 0 for an entry of the top folder
};

class TreeVisitor {
public:
    virtual ~TreeVisitor() = default;
    // One entry. To walk below a folder, the visitor opens it and hands its
    // descriptor over in `below`. 0 to go on, else an errno that ends the
    // walk.
    virtual int entry(const TreeEntry& entry, Fd& below) = 0;
    // After the last entry below the folder `entry`, whose descriptor is
    // then the visitor's to keep. 0 or an errno as above.
    virtual int leave(const TreeEntry& /*entry*/, Fd /*folder*/) { return 0; }
};

// Where and why a walk ended early.
struct TreeWalkEnd {
    int err = 0;
    std::string path;  // the entry or folder below the top ("": the top)
};

// Walks the tree below the open folder `top` depth first, each folder's
// entries in byte order of their names, each reached through the descriptor
// of the folder that holds it (a fresh open of it lists it: `list_folder`).
// Bounded: a folder more than `kMaxTreeDepth` levels below the top, or a
// tree of more than `kMaxTreeEntries` entries, is none the program made or
// delivers; the walk then ends, having visited nothing past the bound, with
// ELOOP (too deep, at that folder) or E2BIG (too many, at the top). Nothing
// is followed: the visitor decides what it opens. `top` is left open and
// its position untouched.
TreeWalkEnd walk_tree(int top, TreeVisitor& visitor);

}  // namespace vorl_duvu::core::fs
