#include "commands/pkg/install/verified.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "commands/pkg/install/extract.hpp"
#include "commands/pkg/install/module_facts.hpp"
#include "core/archive_safety.hpp"
#include "core/beneath.hpp"
#include "core/error.hpp"
#include "core/integrity.hpp"
#include "core/intent.hpp"
#include "core/manifest.hpp"
#include "core/state.hpp"
#include "core/temporary.hpp"
#include "core/test_hooks.hpp"
#include "core/tree_walk.hpp"

namespace vorl_duvu::commands::pkg::install {

namespace {

// The canonical listing of a tree, summed as it is written: its pieces
// gathered and handed to the sum a page at a time, as a few entries of
// thousands come, rather than one call per piece.
class Listing {
public:
    // A piece: text up to a NUL, which no name holds.
    void field(std::string_view text) {
        pending_.append(text);
        pending_.push_back('\0');
        if (pending_.size() >= kPage) pass_on();
    }
    std::string integrity() {
        pass_on();
        return hash_.integrity();
    }

private:
    static constexpr std::size_t kPage = 16 * 1024;
    void pass_on() {
        hash_.update(pending_);
        pending_.clear();
    }
    core::integrity::Sha256 hash_;
    std::string pending_;
};

void field(Listing& hash, std::string_view text) { hash.field(text); }

// An entry opened without following a link: its status, and a file's
// digest or a folder held to be walked.
struct Opened {
    bool link = false;  // the open met a link
    struct stat st {};
    core::fs::Fd folder;
    core::fs::Fd file;  // a regular file, as it was summed
    core::integrity::Sum256 sum;
    std::uint64_t size = 0;  // the bytes summed
};

// A tree whose files hold more than the verified one's is not it.
[[noreturn]] void larger_than_known(const std::string& shown) {
    throw Error(fmt::format("{} holds more bytes than the verified tree", shown));
}

// Read no further than `room` bytes (none: no bound); `size` is set to the
// bytes summed.
core::integrity::Sum256 file_sum(int file, const std::string& shown, std::optional<std::uint64_t> room,
                                 std::uint64_t& size) {
    core::integrity::Sha256 hash;
    size = 0;
    const auto add = [&](std::string_view piece) {
        hash.update(piece);
        size += piece.size();
    };
    if (!room) {
        core::fs::read_in_pieces(file, "reading " + shown, add);
        return hash.sum();
    }
    if (const int err = core::integrity::read_within(file, *room, add)) {
        if (err == EFBIG) larger_than_known(shown);
        throw_os_error(err, "reading " + shown);
    }
    return hash.sum();
}

// Judged on what was opened: whatever stood at the name a moment before is
// not what is summed. `room`: what is left of the tree's known bytes.
Opened open_entry(int folder, const std::string& name, const std::string& shown, std::optional<std::uint64_t> room) {
    Opened o;
    core::fs::Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid() && errno == ELOOP) {
        o.link = true;
        return o;
    }
    if (!fd.valid() || ::fstat(fd.get(), &o.st) != 0) throw_os_error(errno, "opening " + shown);
    if (S_ISREG(o.st.st_mode)) o.sum = file_sum(fd.get(), shown, room, o.size);
    if (S_ISREG(o.st.st_mode)) o.file = std::move(fd);
    if (S_ISDIR(o.st.st_mode)) o.folder = std::move(fd);
    return o;
}

struct Walk {
    Listing hash{};
    std::size_t entries = 0;
    bool sound = true;
    const stdfs::path& shown;
    // Where the file system keeps no owners or modes (FAT, exFAT, a FUSE
    // driver of one), every entry shows those chosen at mount: only the
    // sum is judged.
    bool judged = true;
    core::durable::TreeSize size{};
    // Asked once: a tree holds thousands of entries.
    uid_t me = ::geteuid();
    // What the archive the tree was just unpacked from says its files hold,
    // and how many of them the walk found standing under their own names.
    const core::archive_safety::Contents* unpacked = nullptr;
    std::size_t standing = 0;
    // What each file showed as it was summed, and what the user's own
    // record kept of them when the tree was last judged (`recorded`).
    std::shared_ptr<ModuleFacts> facts;
    bool recorded = false;
    // The bytes of the files summed so far, and the most the tree is known
    // to hold.
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> limit;
    // What each file held as summed.
    std::shared_ptr<core::fs::JudgedFiles> files = std::make_shared<core::fs::JudgedFiles>();

    // What is left of the known bytes.
    std::optional<std::uint64_t> room() const {
        if (!limit) return std::nullopt;
        return *limit - std::min(bytes, *limit);
    }
    // Counts a file's bytes in; past the known bytes, the tree is not the
    // known one.
    void count(const struct stat& st) {
        bytes += static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
        if (limit && bytes > *limit) larger_than_known(shown.string());
    }

    void judge(const struct stat& st) {
        const bool others_may_change = st.st_uid != me || (!S_ISLNK(st.st_mode) && (st.st_mode & 022) != 0);
        if (judged && others_may_change) sound = false;
    }
};

// The entry at `path` as the user knows it: only for what is said of it,
// never built for an entry all goes well with.
std::string shown_of(const Walk& w, const std::string& path) { return (w.shown / path).string(); }

// A FIFO, socket or device is nothing an archive the check let through
// leaves: it sums to no release.
void other(Walk& w, const std::string& path) {
    w.sound = false;
    field(w.hash, "o");
    field(w.hash, path);
}

void link(int folder, const char* name, const std::string& path, Walk& w) {
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) throw_os_error(errno, "reading " + shown_of(w, path));
    // Listed as a link, no longer one: exchanged while read.
    if (!S_ISLNK(st.st_mode)) return other(w, path);
    w.judge(st);
    std::string target(4096, '\0');
    const ssize_t n = ::readlinkat(folder, name, target.data(), target.size());
    if (n < 0) throw_os_error(errno, "reading " + shown_of(w, path));
    target.resize(static_cast<std::size_t>(n));
    field(w.hash, "l");
    field(w.hash, path);
    field(w.hash, target);
}

// Counts the file at `path` into the walk but for its facts: `size` and
// `sum`, the bytes summed and their digest, spelled `digest`.
void sum_file(Walk& w, const struct stat& st, const std::string& path, const core::integrity::Sum256& sum,
              std::uint64_t size, std::string_view digest) {
    w.count(st);
    w.judge(st);
    core::fs::Judged judged(size, sum);
    // Its status as summed, for a copy made of it later to tell by one look
    // that the file still holds these bytes.
    if (w.facts->lasting(st))
        judged.seen = core::fs::Judged::Seen{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    w.files->add(path, judged);
    w.size.add(st);
    field(w.hash, (st.st_mode & 0111) != 0 ? "x" : "f");
    field(w.hash, path);
    field(w.hash, digest);
}

// `folder` and `name`: where the file stands; `read`: whether `sum` came
// from reading it, through `held`.
void add_file(Walk& w, const struct stat& st, const std::string& path, const core::integrity::Sum256& sum,
              std::uint64_t size, int folder, const std::string& name, bool read, core::fs::Fd* held = nullptr) {
    core::integrity::Sum256::Text text;
    const std::string_view digest = sum.spell(text);
    sum_file(w, st, path, sum, size, digest);
    w.facts->note(path, st, digest, folder, name, read, held);
}

// A file of the archive the tree was unpacked from, summed as the archive's
// bytes said, once it stands as tar left it: the same kind and size, and
// (judged with the rest) no one else's to change. Its bytes are not read.
bool known_file(int folder, const std::string& name, const std::string& path, Walk& w) {
    const auto* file = w.unpacked->file(path);
    if (!file) return false;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw_os_error(errno, "reading " + shown_of(w, path));
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != file->size) return false;
    add_file(w, st, path, file->sum, file->size, folder, name, false);
    ++w.standing;
    return true;
}

// A file whose status shows every fact the record kept of it when the tree
// was last judged, summed by the digest kept with them: only a change to it
// would have moved one of them. Its bytes are not read.
bool unchanged_file(int folder, const std::string& name, const std::string& path, Walk& w) {
    if (!w.recorded) return false;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw_os_error(errno, "reading " + shown_of(w, path));
    const ModuleFacts::Fact* fact = w.facts->unchanged(path, st);
    // A digest the record does not spell as this program does is none; one
    // it does is summed as kept.
    const auto sum = fact ? core::integrity::Sum256::parse(fact->digest) : std::nullopt;
    if (!sum) return false;
    sum_file(w, st, path, *sum, static_cast<std::uint64_t>(st.st_size), fact->digest);
    w.facts->note(*fact);
    return true;
}

// Each entry of the tree summed into the walk's record of it, a folder's
// entries closed by an end mark.
class ModuleWalk : public core::fs::TreeVisitor {
public:
    explicit ModuleWalk(Walk& w) : w_(w) {}

    int entry(const core::fs::TreeEntry& e, core::fs::Fd& below) override {
        const int folder = e.folder;
        const std::string& name = e.name;
        const std::string& path = e.path;
        const unsigned char type = e.type;
        // The mark a run keeps in a folder it made or set aside, until the
        // change is committed or undone: no file of the release; nor is one
        // a FUSE driver kept under a hidden name as it was taken out.
        if (path == core::state::kMadeMark && (type == DT_REG || type == DT_UNKNOWN)) return 0;
        if (path.starts_with(core::state::kFuseHidden) && path.find('/') == std::string::npos &&
            core::state::hidden_mark(folder, name))
            return 0;
        if (type == DT_LNK) {
            link(folder, name.c_str(), path, w_);
            return 0;
        }
        if (type == DT_REG && w_.unpacked && known_file(folder, name, path, w_)) return 0;
        if (type == DT_REG && unchanged_file(folder, name, path, w_)) return 0;
        // Never opened: a device may act on an open. (Unknown: gone while
        // listed, which the open tells.)
        if (type != DT_REG && type != DT_DIR && type != DT_UNKNOWN) {
            other(w_, path);
            return 0;
        }
        Opened opened = open_entry(folder, name, shown_of(w_, path), w_.room());
        if (opened.link) {
            link(folder, name.c_str(), path, w_);
            return 0;
        }
        if (S_ISREG(opened.st.st_mode)) {
            add_file(w_, opened.st, path, opened.sum, opened.size, folder, name, true, &opened.file);
            return 0;
        }
        w_.judge(opened.st);
        w_.size.add(opened.st);
        if (S_ISDIR(opened.st.st_mode) && opened.folder.valid()) {
            field(w_.hash, "d");
            field(w_.hash, path);
            below = std::move(opened.folder);
        } else {
            other(w_, path);
        }
        return 0;
    }
    int leave(const core::fs::TreeEntry&, core::fs::Fd) override {
        field(w_.hash, "end");
        return 0;
    }

private:
    Walk& w_;
};

void walk(int folder, Walk& w) {
    ModuleWalk visitor(w);
    const auto end = core::fs::walk_tree(folder, visitor);
    const std::string shown = (w.shown / end.path).string();
    if (end.err == ELOOP) throw Error(fmt::format("{} is more than {} folders deep", shown, core::fs::kMaxTreeDepth));
    if (end.err == E2BIG)
        throw Error(fmt::format("{} holds more than {} entries", w.shown.string(), core::fs::kMaxTreeEntries));
    if (end.err != 0) throw_os_error(end.err, "listing " + shown);
    field(w.hash, "end");
}

}  // namespace

ModuleTree module_tree(int folder, const stdfs::path& shown, const core::archive_safety::Contents* unpacked,
                       std::optional<std::uint64_t> limit, const Json* recorded) {
    struct stat st {};
    if (::fstat(folder, &st) != 0) throw_os_error(errno, "reading " + shown.string());
    auto facts = std::make_shared<ModuleFacts>(st, recorded);
    const bool recalled = facts->recalls_any();
    Walk w{.shown = shown, .unpacked = unpacked, .facts = std::move(facts), .recorded = recalled, .limit = limit};
    // One entry for each of the archive's files, or of those the tree held
    // when last judged, made room for at once.
    if (unpacked) {
        w.files->reserve(unpacked->files());
        w.facts->expect(unpacked->files());
    } else {
        w.files->reserve(w.facts->recorded_lines());
    }
    w.judged = core::fs::keeps_owners_and_modes(st.st_dev);
    if (!S_ISDIR(st.st_mode)) w.sound = false;
    w.judge(st);
    w.size.add(st);
    field(w.hash, "module tree 1");
    walk(folder, w);
    // A file of the archive standing nowhere under its own name had its
    // bytes written under another's (through a link, or a name the file
    // system took for another): none of them is believed then.
    if (unpacked && w.standing != unpacked->files()) return module_tree(folder, shown, nullptr, limit, recorded);
    return {w.hash.integrity(), w.sound, w.size, std::move(w.facts), w.bytes, std::move(w.files)};
}

std::optional<Json> facts_to_keep(const ModuleTree& tree) {
    tree.facts->settle([](int file) {
        // One that cannot be read again is read at the next judgement.
        try {
            std::uint64_t size = 0;
            return file_sum(file, "a file of the module", std::nullopt, size).integrity();
        } catch (const Error&) {
            return std::string();
        }
    });
    return tree.facts->take();
}

VerifiedModule::VerifiedModule(core::fs::Fd folder, stdfs::path shown,
                               std::shared_ptr<const core::fs::JudgedFiles> files, std::optional<Json> facts)
    : fd_(std::move(folder)),
      shown_(std::move(shown)),
      via_(shown_),
      facts_(std::move(facts)),
      files_(std::move(files)) {
    const stdfs::path through = "/proc/self/fd/" + std::to_string(fd_.get());
    struct stat held {};
    struct stat named {};
    if (::fstat(fd_.get(), &held) == 0 && ::stat(through.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
        via_ = through;
}

struct VerifiedModule::Scratch {
    core::fs::Fd parent;
    core::fs::TemporaryFolder folder;
};

std::optional<VerifiedModule> VerifiedModule::from_cached_tarball(const core::state::RecordView& record) {
    const auto slug = record.slug();
    const auto version = record.version();
    const auto integrity = record.integrity();
    if (!slug || !version || !integrity || integrity->empty()) return std::nullopt;
    // A digest read from a state file others could write is anyone's word,
    // and so would be a tarball planted to match it.
    if (record.others_could_write()) return std::nullopt;
    try {
        const stdfs::path cache = core::state::cached_tarball_path(record.owner(), *slug, *version);
        const core::fs::Fd file(::open(cache.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        struct stat st {};
        // Only the user's own download is unpacked: one others put or could
        // write at its name may hold a member that inflates without end
        // before its digest could tell. It is left where it is, and the
        // release is fetched again.
        if (!file.valid() || ::fstat(file.get(), &st) != 0 || !core::state::users_own_file(st)) return std::nullopt;
        core::integrity::Sha256 hash;
        core::archive_safety::Inspection inspection;
        // Another may have put anything at its name: what is no tarball is
        // read no further than it takes to tell, nor a tarball past its
        // stream's end and the padding a maker may leave, NUL bytes or
        // further gzip members alike (the download this program cached has
        // none; nothing here knows its size).
        constexpr std::uint64_t kPaddingMade = 1024 * 1024;
        core::fs::read_in_pieces(file.get(), "reading " + cache.string(), [&](std::string_view piece) {
            hash.update(piece);
            inspection.feed(piece);
            if (inspection.unreadable() || inspection.padding() > kPaddingMade) throw Error("not a tarball");
        });
        // The digest the user's own record keeps is the one the signature
        // was checked against when it was installed.
        if (hash.integrity() != *integrity) return std::nullopt;
        core::archive_safety::assert_safe(inspection.finish(), cache);
        auto scratch = std::make_shared<Scratch>();
        const stdfs::path temp = stdfs::temp_directory_path();
        scratch->parent = core::fs::Fd(::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!scratch->parent.valid() ||
            scratch->folder.make_fresh(scratch->parent.get(), core::fs::next_temporary_name) != 0)
            return std::nullopt;
        // Below the private folder, never beside its lock file.
        const core::fs::Root inside("/proc/self/fd/" + std::to_string(scratch->folder.fd()));
        core::fs::Fd module = inside.folder("module", true);
        extract_tarball(file.get(), module.get(), cache, true);
        VerifiedModule unpacked(std::move(module), cache);
        unpacked.scratch_ = std::move(scratch);
        return unpacked;
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::optional<Json> VerifiedModule::manifest() const { return core::manifest::read_manifest(via_); }

namespace {

// Whether the tree below the open folder `folder` is sound (see ModuleTree)
// by the statuses of its entries alone, no byte of a file read: nothing but
// who may write it is asked of a tree no sum is known for. False where the
// file system keeps no owners or modes (no status tells who wrote it), for
// an entry of another kind than a file, folder or link, and past the
// walk's bounds.
bool sound_by_status(int folder, const stdfs::path& shown) {
    struct stat st {};
    if (::fstat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || !core::fs::keeps_owners_and_modes(st.st_dev)) return false;
    Walk w{.shown = shown, .facts = nullptr, .limit = std::nullopt};
    w.judge(st);
    class Statuses : public core::fs::TreeVisitor {
    public:
        explicit Statuses(Walk& w) : w_(w) {}
        int entry(const core::fs::TreeEntry& e, core::fs::Fd& below) override {
            struct stat st {};
            if (::fstatat(e.folder, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
            w_.judge(st);
            if (!w_.sound || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) return ECANCELED;
            if (!S_ISDIR(st.st_mode)) return 0;
            below = core::fs::Fd(::openat(e.folder, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat opened {};
            // The folder listed is the one judged.
            if (!below.valid() || ::fstat(below.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
                opened.st_ino != st.st_ino)
                return ECANCELED;
            return 0;
        }

    private:
        Walk& w_;
    } statuses(w);
    return w.sound && core::fs::walk_tree(folder, statuses).err == 0 && w.sound;
}

}  // namespace

std::optional<VerifiedModule> module_as_it_stands(const stdfs::path& folder) {
    core::fs::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid() || !sound_by_status(fd.get(), folder)) return std::nullopt;
    return VerifiedModule(std::move(fd), folder);
}

namespace {

// The bytes of the verified tarball's tree, when it sums to `digest`: the
// size of a module summed by a record that keeps none (an earlier
// version's). None without a cached tarball the user's own record vouches
// for.
std::optional<std::uint64_t> archive_bytes(const core::state::RecordView& record, const std::string& digest) {
    const auto unpacked = VerifiedModule::from_cached_tarball(record);
    if (!unpacked) return std::nullopt;
    try {
        const ModuleTree tree = module_tree(unpacked->fd(), unpacked->shown());
        if (tree.digest == digest) return tree.bytes;
    } catch (const Error&) {
    }
    return std::nullopt;
}

}  // namespace

std::optional<VerifiedModule> verified_module(const stdfs::path& folder, const core::state::RecordView& record) {
    const auto recorded = record.module_digest();
    if (!recorded) return std::nullopt;
    // A tree is read no further than the size of the one summed.
    const auto bytes = record.module_bytes() ? record.module_bytes() : archive_bytes(record, *recorded);
    if (!bytes) return std::nullopt;
    // Facts another could have written would let them name any bytes.
    auto held = verified_module(folder, *recorded, bytes,
                                record.others_could_write() ? nullptr : record.module_facts());
    // Learned from the tarball the user's own record vouches for (none is
    // believed for a record others could write).
    if (held && !record.module_bytes() && !record.others_could_write()) held->bytes_ = bytes;
    return held;
}

std::optional<VerifiedModule> verified_module(const stdfs::path& folder, const std::string& digest,
                                              std::optional<std::uint64_t> bytes, const Json* facts) {
    core::fs::Fd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!held.valid()) return std::nullopt;
    std::shared_ptr<const core::fs::JudgedFiles> files;
    std::optional<Json> taken;
    try {
        ModuleTree tree = module_tree(held.get(), folder, nullptr, bytes, facts);
        if (!tree.sound || tree.digest != digest) return std::nullopt;
        if (tree.facts->moved()) taken = tree.facts->take();
        files = std::move(tree.files);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (core::test_switch("module-rewritten-after-sum")) {
        // As another could where every file shows as the user's (a FUSE
        // mount that says so), once the sum is taken: other bytes of the
        // same size, the modification time set back, so that only the
        // change time tells.
        for (const auto& [path, judged] : *files) {
            if (path == "package.json") continue;
            const core::fs::Fd file(::openat(held.get(), path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
            struct stat before {};
            if (!file.valid() || ::fstat(file.get(), &before) != 0) continue;
            const std::string theirs(judged.size, '#');
            (void)!::pwrite(file.get(), theirs.data(), theirs.size(), 0);
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            ::futimens(file.get(), times);
        }
    }
    return VerifiedModule(std::move(held), folder, std::move(files), std::move(taken));
}

std::vector<stdfs::path> VerifiedFacts::folders() const {
    std::vector<stdfs::path> out;
    for (const auto& [folder, manifest] : manifests) out.push_back(folder);
    return out;
}

VerifiedFacts verified_facts(const core::state::RecordView& record, const std::vector<stdfs::path>& folders) {
    VerifiedFacts facts;
    if (record.module_digest()) {
        for (const auto& folder : folders)
            if (auto held = verified_module(folder, record)) {
                auto manifest = held->manifest();
                if (!manifest) continue;
                facts.manifests.emplace_back(held->path(), std::move(*manifest));
                facts.held.push_back(std::move(*held));
            }
        return facts;
    }
    if (record.linked()) {
        std::vector<stdfs::path> own;
        for (const auto& folder : folders) {
            struct stat st {};
            if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid == ::geteuid())
                own.push_back(folder);
        }
        facts.manifests = core::deliveries::manifests_in(own);
        return facts;
    }
    if (auto unpacked = VerifiedModule::from_cached_tarball(record))
        if (auto manifest = unpacked->manifest()) {
            facts.manifests.emplace_back(unpacked->path(), std::move(*manifest));
            facts.held.push_back(std::move(*unpacked));
            return facts;
        }
    // An earlier version's record with no cached tarball left: its folders
    // are believed only where no one but the user could have written them,
    // the record or any entry of the tree.
    if (record.others_could_write()) return facts;
    for (const auto& folder : folders) {
        if (auto held = module_as_it_stands(folder))
            if (auto manifest = held->manifest()) {
                facts.manifests.emplace_back(held->path(), std::move(*manifest));
                facts.held.push_back(std::move(*held));
            }
    }
    return facts;
}

}  // namespace vorl_duvu::commands::pkg::install
