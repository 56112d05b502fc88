#include "commands/pkg/install/skills.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/pkg/transaction/transaction.hpp"
#include "core/beneath.hpp"
#include "core/deliveries.hpp"
#include "core/durable.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/integrity.hpp"
#include "core/interrupted.hpp"
#include "core/sources.hpp"
#include "core/state.hpp"
#include "core/temporary.hpp"
#include "core/test_hooks.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pkg::install {

namespace {

std::string name_of(const stdfs::path& p) { return core::text::lossy_utf8(p.filename().string()); }

bool is_file(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_regular_file(p, ec);
}

bool is_dir(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_directory(p, ec);
}

bool path_exists(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::exists(p, ec);
}

// Entries of a folder (unreadable entries skipped); absent when it cannot be listed.
std::optional<std::vector<stdfs::path>> list(const stdfs::path& dir) {
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::vector<stdfs::path> out;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        out.push_back(it->path());
    }
    return out;
}

// The open files compared from where they stand, a bounded piece at a
// time, whatever their size.
bool same_bytes(const core::fs::Fd& x, const core::fs::Fd& y) {
    struct stat sx, sy;
    if (!x.valid() || !y.valid() || ::fstat(x.get(), &sx) != 0 || ::fstat(y.get(), &sy) != 0) return false;
    if (!S_ISREG(sx.st_mode) || !S_ISREG(sy.st_mode) || sx.st_size != sy.st_size) return false;
    constexpr std::size_t kPiece = 128 * 1024;
    const auto px = std::make_unique_for_overwrite<char[]>(kPiece);
    const auto py = std::make_unique_for_overwrite<char[]>(kPiece);
    // A whole piece of each (a read may return less than asked).
    const auto fill = [&](int fd, char* buf) -> ssize_t {
        std::size_t got = 0;
        while (got < kPiece) {
            const ssize_t n = core::fs::retry_interrupted([&] { return ::read(fd, buf + got, kPiece - got); });
            if (n == 0) break;
            if (n < 0) return -1;
            got += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(got);
    };
    for (;;) {
        const ssize_t nx = fill(x.get(), px.get());
        const ssize_t ny = fill(y.get(), py.get());
        if (nx < 0 || ny < 0 || nx != ny) return false;
        if (nx == 0) return true;
        if (std::memcmp(px.get(), py.get(), static_cast<std::size_t>(nx)) != 0) return false;
    }
}

bool same_bytes(const stdfs::path& a, const stdfs::path& b) {
    return same_bytes(core::fs::Fd(::open(a.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
                      core::fs::Fd(::open(b.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)));
}

bool is_safe(const std::string& name) { return core::fs::is_safe_component(name); }

constexpr std::array<std::string_view, 14> kNeverRootEntries = {
    ".git",         "skills",       "SKILL.md",       "page.json",         "README.md",
    "generated",    "install.sh",   "readme.html",    "screenshots",       "uninstall.sh",
    "package.json", "node_modules", ".claude-plugin", "readme.public.html"};
constexpr std::array<std::string_view, 7> kSkillFolders = {"docs",      "assets",    "scripts",   "examples",
                                                           "reference", "templates", "references"};

template <class List>
bool among(const List& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

stdfs::path user_skills_root() {
    return core::deliveries::path_of(core::deliveries::Kind::skill_folder, core::deliveries::kClaudeSkills);
}

stdfs::path codex_skills_root() {
    return core::deliveries::path_of(core::deliveries::Kind::skill_folder, core::deliveries::kCodexSkills);
}

stdfs::path quarantine_root() {
    return core::deliveries::path_of(core::deliveries::Kind::skill_folder, core::deliveries::kOrphanedSkills);
}

std::vector<stdfs::path> referenced_root_entries(const stdfs::path& module_dir, std::string_view package_type) {
    std::string skill_text;
    try {
        // Read as its delivery reads it: a link or a FIFO there is read
        // for nothing here, and its delivery is refused.
        const core::fs::SourceTree module(module_dir);
        const core::fs::Fd skill = module.file(core::fs::RelPath::checked("SKILL.md", module_dir));
        if (skill.valid()) skill_text = core::fs::read_open_file(skill.get(), module_dir / "SKILL.md");
    } catch (const Error&) {
    }
    if (!core::text::is_valid_utf8(skill_text)) skill_text.clear();
    std::vector<stdfs::path> out;
    for (const auto& entry : list(module_dir).value_or(std::vector<stdfs::path>{})) {
        if (!is_dir(entry)) continue;
        const std::string name = entry.filename().string();
        if (among(kNeverRootEntries, name) || name.starts_with(".")) continue;
        if ((package_type == "skill" && among(kSkillFolders, name)) || skill_text.find(name) != std::string::npos)
            out.push_back(entry);
    }
    std::sort(out.begin(), out.end(),
              [](const stdfs::path& a, const stdfs::path& b) { return a.filename().string() < b.filename().string(); });
    return out;
}

std::vector<SkillUnit> package_skill_units(const stdfs::path& module_dir, std::string_view package_type,
                                           std::string_view slug) {
    // The names come from the one judge the record of intent and the
    // uninstall ask too: a record may name only the skills a module delivers.
    std::vector<SkillUnit> units;
    for (const auto& source : core::deliveries::skill_sources(module_dir, slug)) {
        if (!source.root) {
            units.push_back({source.name, {{module_dir / "skills" / source.name, ""}}, module_dir});
            continue;
        }
        UnitFiles files = {{module_dir / "SKILL.md", "SKILL.md"}};
        if (is_file(module_dir / ".claude-plugin" / "plugin.json")) {
            files.emplace_back(module_dir / ".claude-plugin", ".claude-plugin");
            if (is_dir(module_dir / "skills")) files.emplace_back(module_dir / "skills", "skills");
        }
        for (const auto& entry : referenced_root_entries(module_dir, package_type))
            files.emplace_back(entry, name_of(entry));
        units.push_back({source.name, std::move(files), module_dir});
    }
    return units;
}

namespace {

// Why what stands at a skill folder's name could not be set aside.
std::string not_set_aside(const transaction::Transaction::FolderAside& aside) {
    if (aside.unread)
        return fmt::format("the folder there could not be read for a copy an undo would give back: {}",
                           os_error_text(aside.stayed));
    if (aside.stayed == ENOTDIR) return "something other than a folder stands at its name";
    return os_error_text(aside.stayed);
}

// The module file `from`, reached as every source is (core/sources),
// copied to `rel` below `root` with its mode, a piece at a time whatever
// its size.
// With `judged`, only the bytes the verified tree held there are copied.
// With `budget`, the bytes left for the files still to copy: a file of
// more is not read (EFBIG), and one is copied only as the bytes it held when
// judged here, read no further than those.
void copy_source_file(const core::fs::SourceTree& module, const core::fs::RelPath& from, const core::fs::Root& root,
                      const std::string& rel, const core::fs::JudgedFiles* judged, std::uint64_t* budget = nullptr) {
    const core::fs::Judged* verified = nullptr;
    if (judged) {
        verified = judged->find(from.str());
        if (!verified) throw Error(fmt::format("{} is no file of the verified module", module.shown(from).string()));
    }
    const core::fs::Fd in = module.file(from);
    struct stat st {};
    if (!in.valid() || ::fstat(in.get(), &st) != 0) throw_os_error(errno, "reading " + module.shown(from).string());
    core::fs::Judged held;
    if (budget && !verified) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size > *budget) throw_os_error(EFBIG, "reading " + module.shown(from).string());
        core::integrity::Sha256 sum;
        if (const int err = core::integrity::read_within(in.get(), size, [&](std::string_view p) { sum.update(p); }))
            throw_os_error(err, "reading " + module.shown(from).string());
        *budget -= size;
        held = {size, sum.sum()};
        verified = &held;
    }
    root.write_from(core::fs::RelPath::checked(rel, root.path()), in.get(), st.st_mode & 0777, {},
                    core::fs::Over::anything, verified);
}

// A delivered folder's mode: what the umask leaves, less write for the
// group and others, as the module's files it holds have (they are unpacked
// under a umask narrowed so): what the record vouches for only its owner
// may change.
mode_t delivered_folder_mode() { return core::fs::default_folder_mode() & ~core::state::kOthersWriteBits; }

// The module folder `from` copied into the folder `rel` below `root` (the
// root itself when empty). The names come from a package: nothing is made
// or written through a link that stands below the root either.
void copy_source_tree(const core::fs::SourceTree& module, const core::fs::RelPath& from, const core::fs::Root& root,
                      const std::string& rel, const core::fs::JudgedFiles* judged, int depth = 0,
                      std::uint64_t* budget = nullptr) {
    if (depth > core::fs::kMaxTreeDepth)
        throw Error(fmt::format("{} is nested more than {} folders deep", module.shown(from).string(),
                                core::fs::kMaxTreeDepth));
    if (!rel.empty()) {
        const core::fs::Fd made = root.folder(rel, true);
        if (const int err = core::fs::set_new_file_mode(made.get(), delivered_folder_mode()))
            throw_os_error(err, "creating " + root.shown(core::fs::RelPath::checked(rel, root.path())).string());
    }
    const auto entries = module.entries(from);
    if (!entries) throw_os_error(errno, "reading " + module.shown(from).string());
    for (const auto& [name, listed] : *entries) {
        const auto child = module.below(from, name);
        const std::string to = rel.empty() ? name : rel + "/" + name;
        // Listed as a file, it is copied as one without a look at its
        // status: copying opens it, and refuses anything else it is.
        const auto type = listed == DT_REG ? std::optional<mode_t>(S_IFREG) : module.type(child);
        if (type && S_ISDIR(*type))
            copy_source_tree(module, child, root, to, judged, depth + 1, budget);
        else
            copy_source_file(module, child, root, to, judged, budget);
    }
}

// Where the unit's source `source` lies below its module folder.
core::fs::RelPath unit_source(const SkillUnit& unit, const stdfs::path& source) {
    const std::string rel = source.lexically_relative(unit.module).generic_string();
    return rel == "." ? core::fs::RelPath() : core::fs::RelPath::checked(rel, unit.module);
}

// The folder `dst`, made when missing (each folder made recorded in
// `record`) and opened as a confined root that records what it writes.
core::fs::Root made_root(const stdfs::path& dst, core::durable::Set& record) {
    core::durable::make_folders(dst, record);
    return core::fs::Root(dst, record);
}

// Removes `path` (a folder with all it holds), its folder recorded as changed.
void remove_recorded(const stdfs::path& path, core::durable::Set& record) { core::durable::remove_tree(path, record); }

using Fill = std::function<void(const stdfs::path&, core::durable::Set&)>;

// `text` with each path at or below `through` named as lying below `as`.
std::string shown_as(std::string text, const std::string& through, const std::string& as) {
    for (std::size_t at = text.find(through); at != std::string::npos; at = text.find(through, at)) {
        const std::size_t end = at + through.size();
        if (end < text.size() && text[end] != '/' && text[end] != ':') {
            at = end;
            continue;
        }
        text.replace(at, through.size(), as);
        at += as.size();
    }
    return text;
}

// `e` as the user is told it: a folder being filled is reached through its
// descriptor ("/proc/self/fd/{n}/..."), a path that means nothing to the
// user, and is named as the place it is made for.
Error shown_as(const Error& e, const stdfs::path& through, const stdfs::path& as) {
    Error out(shown_as(e.message(), through.string(), as.string()));
    const auto& chain = e.chain();
    for (auto line = chain.rbegin(); line != chain.rend(); ++line)
        out.context(shown_as(*line, through.string(), as.string()));
    return out;
}

// A name to be taken only while free was taken by someone else.
class NameTaken : public Error {
public:
    using Error::Error;
};

// New folders put in place whole, several at once. Each is made by its
// `fill` (recording what it writes in the set it is given) in a temporary
// folder of the program's beside its place, one per folder they go into
// (made, proved and swept as every one is), so that its move is a rename on
// one file system: the staged files are the delivered ones, written once
// and flushed with the rest of the run's writes (a copy across file systems
// would flush each of its entries on its own). `place` then records their
// digests under the journal, together with what stood at each set aside (one
// record and one flush for them all), removes what still stands there, and
// moves each into place. What landed is checked against its digest: a file
// system that loses or changes what a move carried (a FAT driver losing a
// renamed folder's contents) fails the delivery instead of leaving it said
// delivered.
class FolderPlacer {
public:
    // With `only_free`, a folder is put only where nothing stands when the
    // change is recorded: what stands there then stays, and `place` throws
    // NameTaken.
    FolderPlacer(core::durable::Set& record, transaction::Transaction& journal, bool only_free = false)
        : record_(record), journal_(journal), only_free_(only_free) {}
    FolderPlacer(const FolderPlacer&) = delete;
    FolderPlacer& operator=(const FolderPlacer&) = delete;

    void add(const stdfs::path& dest, const Fill& fill) {
        // Bounded: what is staged holds nothing open, but the record of
        // each set aside does while they are recorded, as many as the limit
        // on descriptors leaves room for.
        if (staged_.size() >= core::durable::files_at_once(kAtOnce)) place();
        const Scratch& scratch = scratch_for(dest.parent_path());
        const std::string unit = fmt::format("unit-{}", made_++);
        const stdfs::path staged = scratch.via / unit;
        // What is written there is named in messages as the files it becomes.
        record_.shown_as(staged, dest);
        try {
            {
                // Made here, the scratch folder itself recorded nowhere: it
                // goes. It gets the mode the delivered folder keeps.
                core::durable::Set made;
                core::durable::make_folders(staged, made);
                made.clear();
            }
            const core::fs::Fd folder(
                ::openat(scratch.folder.fd(), unit.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            const int err = folder.valid() ? core::fs::set_new_file_mode(folder.get(), delivered_folder_mode()) : errno;
            if (err != 0) throw_os_error(err, "creating " + staged.string());
            fill(staged, record_);
        } catch (const Error& e) {
            // A message may name the folder through its descriptor or, as a
            // root reached that way names its files, where it lies.
            throw shown_as(shown_as(e, staged, dest), scratch.parent / scratch.folder.name() / unit, dest);
        }
        auto tree = transaction::folder_tree(staged);
        if (!tree) throw Error(fmt::format("reading the copy to deliver to {}: it could not be read", dest.string()));
        staged_.push_back({dest, staged, std::move(*tree)});
    }

    void place() {
        // Taken once, whether it lands or fails.
        const std::vector<Staged> staged = std::exchange(staged_, {});
        std::vector<transaction::Transaction::FolderAside> asides(staged.size());
        if (!staged.empty()) {
            std::vector<transaction::Transaction::FolderAfter> folders;
            for (const auto& s : staged) folders.emplace_back(s.dest, s.tree);
            asides = journal_.replace_folders(std::move(folders), only_free_);
        }
        for (std::size_t i = 0; i < staged.size(); ++i)
            if (asides[i].taken)
                throw NameTaken(fmt::format("{} was taken meanwhile, and it stays", staged[i].dest.string()));
        // What stood and could not be set aside (no folder, a folder whose
        // tree cannot be read, one whose rename was refused) stays as it
        // is: removed by its name, nothing would give it back.
        for (std::size_t i = 0; i < staged.size(); ++i) {
            if (asides[i].stayed == ENOTDIR || asides[i].unread)
                throw Error(fmt::format("{} was not delivered ({}), and it stays", staged[i].dest.string(),
                                        not_set_aside(asides[i])));
            if (asides[i].stayed)
                throw_os_error(asides[i].stayed, fmt::format("setting {} aside", staged[i].dest.string()));
        }
        for (std::size_t i = 0; i < staged.size(); ++i) {
            const Staged& s = staged[i];
            // A name the record left free is taken only while it is: what
            // stands there now is someone else's, and stays.
            const bool free = asides[i].free;
            if (!free) core::durable::remove_tree(s.dest, record_);
            // Moved as `durable::move` does, but the scratch folder, which
            // goes, is not recorded to be flushed (nor named by its
            // descriptor's path once that descriptor is closed).
            try {
                core::fs::move_entry(s.staged, s.dest, free ? core::fs::Over::nothing : core::fs::Over::anything);
            } catch (const Error&) {
                struct stat st {};
                if (free && ::lstat(s.dest.c_str(), &st) == 0)
                    throw Error(
                        fmt::format("{} was not delivered (something was put at its name meanwhile, and it stays)",
                                    s.dest.string()));
                throw;
            }
            record_.moved(s.staged, s.dest);
            record_.folder(s.dest.parent_path());
            if (core::test_switch("skill-folder-emptied")) {
                const core::fs::Fd emptied(::open(s.dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (emptied.valid()) core::fs::empty_folder(emptied.get());
            }
            if (!transaction::folder_holds(s.dest, s.tree))
                throw Error(fmt::format("{} does not hold what was moved there: the file system lost or changed it",
                                        s.dest.string()));
        }
        for (auto& scratch : scratches_) scratch->folder.remove();
        scratches_.clear();
    }

private:
    static constexpr std::size_t kAtOnce = 32;
    struct Scratch {
        stdfs::path parent;
        core::fs::Fd parent_fd;
        core::fs::TemporaryFolder folder;
        stdfs::path via;
    };
    struct Staged {
        stdfs::path dest;
        stdfs::path staged;
        transaction::FolderTree tree;
    };

    // The temporary folder in `parent` (made with it when missing),
    // reached only through the folder made, never by its name: whoever may
    // rename entries there may exchange that name with a folder of theirs
    // at any moment.
    const Scratch& scratch_for(const stdfs::path& parent) {
        for (const auto& scratch : scratches_)
            if (scratch->parent == parent) return *scratch;
        journal_.will_make_folder(parent);
        core::durable::make_folders(parent, record_);
        auto scratch = std::make_unique<Scratch>();
        scratch->parent = parent;
        scratch->parent_fd = core::fs::Fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!scratch->parent_fd.valid()) throw_os_error(errno, "opening " + parent.string());
        if (const int err = scratch->folder.make_fresh(scratch->parent_fd.get(), core::fs::next_temporary_name))
            throw_os_error(err, "creating a temporary folder in " + parent.string());
        const stdfs::path proc = "/proc/self/fd/" + std::to_string(scratch->folder.fd());
        scratch->via = ::faccessat(AT_FDCWD, proc.c_str(), X_OK, 0) == 0 ? proc : parent / scratch->folder.name();
        // Its coming and going changes the folder it lies in.
        record_.folder(parent);
        scratches_.push_back(std::move(scratch));
        return *scratches_.back();
    }

    core::durable::Set& record_;
    transaction::Transaction& journal_;
    bool only_free_;
    std::vector<std::unique_ptr<Scratch>> scratches_;
    std::vector<Staged> staged_;
    std::size_t made_ = 0;
};

// Where the skill `name` moved at `seconds` is quarantined: a folder named
// after both, or where that is taken already (the same skill quarantined
// twice within a second), the first free one of that name followed by
// "-2", "-3" and so on: a quarantined copy is never replaced nor merged
// into. None when a bounded few are all taken.
std::optional<stdfs::path> quarantine_target(const std::string& name, long long seconds) {
    const std::string base = fmt::format("{}-{}", name, seconds);
    for (int n = 1; n <= core::deliveries::kQuarantinedCopies; ++n) {
        stdfs::path target = quarantine_root() / (n == 1 ? base : fmt::format("{}-{}", base, n));
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0 && errno == ENOENT) {
            // Another run quarantining the same skill in the same second
            // takes the name first.
            if (n == 1 && core::test_switch("quarantine-name-taken")) {
                core::durable::Set unrecorded;
                core::durable::make_folders(target, unrecorded);
                unrecorded.clear();
                core::fs::write_file(target / "SKILL.md", "another run's copy");
            }
            return target;
        }
    }
    return std::nullopt;
}

// One folder put in place whole (see `FolderPlacer`).
void place_folder(const Fill& fill, const stdfs::path& dest, core::durable::Set& record,
                  transaction::Transaction& journal, bool only_free = false) {
    FolderPlacer placer(record, journal, only_free);
    placer.add(dest, fill);
    placer.place();
}

}  // namespace

void copy_dir_all(const stdfs::path& src, const stdfs::path& dst, core::durable::Set& record,
                  std::optional<std::uint64_t> within) {
    const core::fs::Root root = made_root(dst, record);
    // One temporary after another: the signals are held back across them.
    const core::fs::TemporaryBatch batch;
    std::uint64_t left = within.value_or(0);
    copy_source_tree(core::fs::SourceTree(src), {}, root, "", nullptr, 0, within ? &left : nullptr);
}

void deliver_unit(const SkillUnit& unit, const stdfs::path& dest, core::durable::Set& record) {
    const core::fs::SourceTree module(unit.module);
    const core::fs::Root root = made_root(dest, record);
    const core::fs::TemporaryBatch batch;
    for (const auto& [source, name] : unit.files) {
        const auto from = unit_source(unit, source);
        const auto type = module.type(from);
        if (name.empty() || (type && S_ISDIR(*type)))
            copy_source_tree(module, from, root, name, unit.judged);
        else
            copy_source_file(module, from, root, name, unit.judged);
    }
}

bool paths_equivalent(const stdfs::path& a, const stdfs::path& b) {
    if (is_file(a)) return is_file(b) && same_bytes(a, b);
    const auto tree = transaction::folder_tree(a);
    return tree && transaction::folder_holds(b, *tree, transaction::Top::followed);
}

namespace {

// The tree the unit delivers, delivered for it into a fresh folder of the
// program's (removed on return). None when it cannot be delivered there;
// one whose delivery is refused throws.
std::optional<transaction::FolderTree> unit_tree(const SkillUnit& unit) {
    try {
        // mkdtemp: a fresh folder nobody else can have prepared.
        core::fs::TempDir scratch(fmt::format("vorl-unit-{}-", ::getpid()));
        // Through the folder made, never its name (see `place_folder`).
        const stdfs::path full = scratch.via() / "unit";
        // Compared and removed: no record names it, so nothing of it is flushed.
        core::durable::Set unrecorded;
        deliver_unit(unit, full, unrecorded);
        unrecorded.clear();
        return transaction::folder_tree(full);
    } catch (const core::fs::NotASource&) {
        throw;  // the unit's delivery is refused, not merely unlike
    } catch (const Error&) {
        return std::nullopt;
    }
}

// The bytes of the files the unit delivers. The verified tree knows them:
// each file below one of the unit's sources counted once, however many of
// them name it, and nothing read. A unit without one (a linked checkout) is
// delivered into a scratch folder and summed there. None when it cannot be
// delivered; one whose delivery is refused throws.
std::optional<std::uint64_t> unit_bytes(const SkillUnit& unit) {
    if (!unit.judged) {
        const auto tree = unit_tree(unit);
        return tree ? std::optional(tree->bytes()) : std::nullopt;
    }
    std::vector<std::string> sources;
    for (const auto& [source, name] : unit.files) sources.push_back(unit_source(unit, source).str());
    // A source the verified tree holds nothing of cannot be delivered, as
    // the scratch delivery would find: no budget then.
    std::vector<bool> found(sources.size(), false);
    std::uint64_t total = 0;
    for (const auto& [path, file] : *unit.judged) {
        bool named = false;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            const std::string& from = sources[i];
            if (from.empty() || path == from ||
                (path.size() > from.size() && path.starts_with(from) && path[from.size()] == '/')) {
                found[i] = true;
                named = true;
            }
        }
        if (named) total += file.size;
    }
    if (std::find(found.begin(), found.end(), false) != found.end()) return std::nullopt;
    return total;
}

// What `judge` answers of the tree the unit delivers. A unit that cannot be
// delivered is like nothing: comparisons never fail, no full copy, no match.
bool against_unit(const SkillUnit& unit, const std::function<bool(const transaction::FolderTree&)>& judge) {
    const auto tree = unit_tree(unit);
    return tree && judge(*tree);
}

}  // namespace

bool unit_matches_dest(const SkillUnit& unit, const stdfs::path& dest) {
    return against_unit(unit, [&](const transaction::FolderTree& tree) {
        return transaction::folder_holds(dest, tree, transaction::Top::followed);
    });
}

bool dest_subset_of(const stdfs::path& dest, const stdfs::path& src) {
    const auto tree = transaction::folder_tree(src);
    return tree && transaction::folder_within(dest, *tree, transaction::Top::followed);
}

bool unit_subsumes_dest(const SkillUnit& unit, const stdfs::path& dest) {
    return against_unit(unit, [&](const transaction::FolderTree& tree) {
        return transaction::folder_within(dest, tree, transaction::Top::followed);
    });
}

namespace {

// Moves the skill folder `folder` (named `name`), no longer shipped, into
// the quarantine: the folder its content now lies in, or none where it
// stayed (every name taken, or neither a move nor a whole copy could be
// made).
// Under a recorded change the folder is set aside and a copy made, and a
// copy that cannot be made fails the change; without one, nothing here
// fails.
std::optional<stdfs::path> quarantine(const stdfs::path& folder, const std::string& name, core::durable::Set& record,
                                      transaction::Transaction& journal) {
    const auto seconds = std::max<long long>(
        0,
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    const auto free_target = quarantine_target(name, seconds);
    // With every name taken, the folder stays where it is.
    if (!free_target) return std::nullopt;
    // Under a recorded change the folder is set aside and a copy
    // quarantined: an undo gives the one back and takes the other.
    const auto aside = journal.replace_folder(folder, std::nullopt);
    // A name found free may be taken by another run before the copy
    // lands there: the copy then takes the next free one, and the
    // one there stays as it is, neither set aside nor merged into.
    // Each name taken leaves one fewer: a bounded few tries.
    const auto name_to_try = [&](int tries) {
        return tries == 0                                     ? free_target
               : tries < core::deliveries::kQuarantinedCopies ? quarantine_target(name, seconds)
                                                              : std::nullopt;
    };
    // What could not be set aside stays where it is.
    if (aside.recorded || aside.stayed) {
        // The kept folder goes when the change commits: a copy that
        // cannot be made, or finds no free name, fails the change.
        for (int tries = 0; aside.kept; ++tries) {
            const auto at = name_to_try(tries);
            if (!at)
                throw Error(fmt::format("quarantining {}: every name for it in {} is taken", folder.string(),
                                        quarantine_root().string()));
            try {
                place_folder([&](const stdfs::path& staged,
                                 core::durable::Set& into) { copy_dir_all(*aside.kept, staged, into); },
                             *at, record, journal, true);
                return at;
            } catch (const NameTaken&) {
            }
        }
        return std::nullopt;
    }
    for (int tries = 0;; ++tries) {
        const auto at = name_to_try(tries);
        if (!at) return std::nullopt;
        try {
            core::durable::make_folders(quarantine_root(), record);
            core::durable::move(folder, *at, record, core::fs::Over::nothing);
        } catch (const Error&) {
            // Taken before the move, which left the folder: the next free
            // name.
            if (core::fs::exists_no_follow(*at) && core::fs::exists_no_follow(folder)) continue;
            // A copy cut short is no copy: the folder stays where it is,
            // and the hint names no quarantined copy of it.
            try {
                copy_dir_all(folder, *at, record);
            } catch (const Error&) {
                return std::nullopt;
            }
            try {
                core::durable::remove_tree(folder, record);
            } catch (const Error&) {
                // The whole copy is quarantined; the folder stays beside it.
            }
        }
        return path_exists(*at) ? at : std::nullopt;
    }
}

}  // namespace

SkillReconcile reconcile_package_skills(const stdfs::path& module_dir, std::string_view package_type,
                                        std::string_view slug, const stdfs::path& skills_root,
                                        const std::vector<std::string>& owned_before, core::durable::Set& record,
                                        transaction::Transaction& journal, const core::fs::JudgedFiles* judged) {
    SkillReconcile out;
    auto units = package_skill_units(module_dir, package_type, slug);
    for (auto& unit : units) unit.judged = judged;
    auto owned = [&](const std::string& name) {
        return std::find(owned_before.begin(), owned_before.end(), name) != owned_before.end();
    };
    // Every unit delivered is staged first, then all are put in place at once.
    FolderPlacer placer(record, journal);
    for (const auto& unit : units) {
        const stdfs::path dest = skills_root / unit.name;
        const auto deliver = [&] {
            placer.add(dest,
                       [&](const stdfs::path& staged, core::durable::Set& into) { deliver_unit(unit, staged, into); });
        };
        if (!path_exists(dest) || owned(unit.name)) {
            deliver();
            out.delivered.push_back(unit.name);
        } else if (unit_matches_dest(unit, dest)) {
            out.adopted.push_back(unit.name);
            out.delivered.push_back(unit.name);
        } else if (unit_subsumes_dest(unit, dest)) {
            deliver();
            out.completed.push_back(unit.name);
            out.delivered.push_back(unit.name);
        } else {
            out.collisions.push_back(unit.name);
        }
    }
    placer.place();
    for (const auto& name : owned_before) {
        if (!is_safe(name)) continue;
        if (std::any_of(units.begin(), units.end(), [&](const SkillUnit& u) { return u.name == name; })) continue;
        const stdfs::path folder = skills_root / name;
        if (path_exists(folder))
            if (const auto copy = quarantine(folder, name, record, journal)) out.quarantined.push_back(copy->string());
        out.removed.push_back(name);
    }
    for (auto* list : {&out.delivered, &out.adopted, &out.completed, &out.collisions, &out.removed})
        std::sort(list->begin(), list->end());
    return out;
}

hints::Hints skill_reconcile_hints(std::string_view package_name, const SkillReconcile& r) {
    using core::text::join;
    hints::Hints out;
    for (const auto& name : r.collisions)
        out.push_back(hints::Hint::warn("SKILL_COLLISION",
                                        fmt::format("skill '{}' already exists with different content and wasn't "
                                                    "delivered by {}; left it untouched",
                                                    name, package_name))
                          .with_action("namespace skills by their owning package (e.g. bq25792-usage) to avoid "
                                       "clashes; if this is the package's own install-script copy that has drifted, "
                                       "republish so the tarball and script agree"));
    if (!r.delivered.empty())
        out.push_back(hints::Hint::info("SKILLS_DELIVERED",
                                        fmt::format("{} installed {} skill(s) to ~/.claude/skills: {}", package_name,
                                                    r.delivered.size(), join(r.delivered, ", "))));
    if (!r.completed.empty())
        out.push_back(hints::Hint::info(
            "SKILLS_COMPLETED",
            fmt::format("{} pre-CLI partial skill cop(ies) (content matched, reference files missing) replaced with "
                        "the full unit and adopted: {}",
                        r.completed.size(), join(r.completed, ", "))));
    if (!r.adopted.empty())
        out.push_back(hints::Hint::info(
            "SKILLS_ADOPTED",
            fmt::format("{} skill(s) were already in place byte-identical (the package's install script put them "
                        "there); recorded as delivered so upgrades and uninstall manage them: {}",
                        r.adopted.size(), join(r.adopted, ", "))));
    if (!r.removed.empty()) {
        auto hint = hints::Hint::warn("SKILLS_REMOVED",
                                      fmt::format("{}: this version no longer ships {} skill(s): {}. The content was "
                                                  "NOT deleted; it moved to ~/.vorl/orphaned-skills",
                                                  package_name, r.removed.size(), join(r.removed, ", ")))
                        .with_action(
                            "if the drop was a publisher mistake (a skill missing from files[]), the copy "
                            "is recoverable from the quarantine; republish with files[] fixed and it "
                            "redelivers");
        if (!r.quarantined.empty()) hint = std::move(hint).with_data(Json{{"quarantined", r.quarantined}});
        out.push_back(std::move(hint));
    }
    return out;
}

bool backfill_needs_reconcile(const std::vector<SkillUnit>& units, const stdfs::path& skills_root,
                              const std::vector<std::string>& owned) {
    for (const auto& unit : units) {
        const stdfs::path dest = skills_root / unit.name;
        if (!path_exists(dest)) return true;
        if (std::find(owned.begin(), owned.end(), unit.name) != owned.end()) continue;
        if (unit_matches_dest(unit, dest) || unit_subsumes_dest(unit, dest)) return true;
    }
    return false;
}

std::size_t mirror_delivered_skills(const stdfs::path& source_root, const stdfs::path& mirror_root,
                                    const std::vector<std::string>& names, const std::vector<SkillUnit>& units,
                                    core::durable::Set& record, transaction::Transaction& journal) {
    std::size_t copied = 0;
    // The mirrors are staged first and put in place at once.
    FolderPlacer placer(record, journal);
    for (const auto& name : names) {
        if (!is_safe(name)) continue;
        const stdfs::path source = source_root / name;
        const stdfs::path mirror = mirror_root / name;
        if (!is_dir(source)) continue;
        // The source folder is group-writable: it is read no further than
        // the bytes its unit delivers (none for a name no unit delivers any
        // more), and one holding more is no copy of ours to mirror.
        std::uint64_t budget = 0;
        const auto unit = std::find_if(units.begin(), units.end(), [&](const SkillUnit& u) { return u.name == name; });
        try {
            if (unit != units.end()) budget = unit_bytes(*unit).value_or(0);
        } catch (const Error&) {
        }
        const auto tree = transaction::folder_tree(source, budget);
        if (!tree) continue;
        if (path_exists(mirror) && transaction::folder_holds(mirror, *tree, transaction::Top::followed)) continue;
        // An old mirror may be set aside already, to go when the change
        // commits: a copy that fails fails the change, and its undo gives it
        // back.
        placer.add(mirror, [&](const stdfs::path& staged, core::durable::Set& into) {
            copy_dir_all(source, staged, into, tree->bytes());
        });
        ++copied;
    }
    placer.place();
    return copied;
}

std::vector<std::pair<stdfs::path, std::string>> remove_delivered_skills(const stdfs::path& skills_root,
                                                                         const std::vector<std::string>& names,
                                                                         core::durable::Set& record,
                                                                         transaction::Transaction& journal) {
    std::vector<std::pair<stdfs::path, std::string>> left;
    for (const auto& name : names) {
        if (!is_safe(name)) continue;
        const stdfs::path folder = skills_root / name;
        // Under a recorded change it is set aside (deleted once the change
        // commits); a record or a flush that fails fails the change. What
        // stands at the name it left free was put there since, and stays;
        // one that could not be set aside stays too, as no undo would give
        // it back once removed by its name.
        const auto aside = journal.replace_folder(folder, std::nullopt);
        if (aside.free) continue;
        if (aside.stayed) {
            left.emplace_back(folder, not_set_aside(aside));
            continue;
        }
        try {
            remove_recorded(folder, record);
        } catch (const Error& e) {
            left.emplace_back(folder, e.message());
        }
    }
    return left;
}

}  // namespace vorl_duvu::commands::pkg::install
