#include "commands/pkg/install/placed.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "core/beneath.hpp"
#include "core/deliveries.hpp"
#include "core/durable.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/integrity.hpp"
#include "core/intent.hpp"
#include "core/interrupted.hpp"
#include "core/manifest.hpp"
#include "core/permissions.hpp"
#include "core/sources.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/tree_walk.hpp"

namespace vorl_duvu::commands::pkg::install {

namespace {

namespace read = core::json::read;

// The module's manifest, through the one bounded reader. A module folder
// that is a link is a linked checkout: its package.json may be a link too.
std::optional<Json> read_manifest(const stdfs::path& module_dir) {
    std::error_code ec;
    const bool linked = stdfs::is_symlink(module_dir, ec);
    return core::manifest::read_manifest(module_dir,
                                         linked ? core::state::FollowLink::yes : core::state::FollowLink::no);
}

// The most a file the package placed can hold, for reading what stands at
// its name no further: what the record keeps of the release, or for a
// linked checkout, which keeps none, the largest file of its folders among
// `module_folders` as they stand (by their statuses, nothing read; a file
// placed from an earlier, larger state of it is then judged the user's).
// None for a record of an earlier version that keeps no size.
std::optional<std::uint64_t> most_a_placed_file_holds(const core::state::RecordView& record,
                                                      const std::vector<stdfs::path>& module_folders) {
    if (const auto bytes = record.module_bytes()) return bytes;
    if (!record.linked()) return std::nullopt;
    struct Largest : core::fs::TreeVisitor {
        std::uint64_t most = 0;
        int entry(const core::fs::TreeEntry& e, core::fs::Fd& below) override {
            if (e.type == DT_DIR) {
                below = core::fs::Fd(
                    ::openat(e.folder, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                return 0;
            }
            struct stat st {};
            if (e.type == DT_REG && ::fstatat(e.folder, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                most = std::max(most, static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)));
            return 0;
        }
    } largest;
    // The checkout is reached through the user's link at the module's name;
    // a walk ended at its bounds counts what it saw.
    for (const auto& folder : module_folders) {
        const core::fs::Fd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (top.valid()) core::fs::walk_tree(top.get(), largest);
    }
    return largest.most;
}

std::vector<std::string_view> segments(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = s.find('/', start);
        out.push_back(s.substr(start, slash == std::string_view::npos ? s.npos : slash - start));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

bool has_dotdot(std::string_view s) {
    const auto parts = segments(s);
    return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// Not empty, not absolute, no ".." segment: a path that stays inside the
// folder it is joined to.
bool stays_inside(std::string_view s) { return !s.empty() && !s.starts_with('/') && !has_dotdot(s); }

// `s` (which stays inside) without its empty and "." pieces, as the
// confined writer takes it: "./a//b" is "a/b", the folder it always meant.
std::string plain_path(std::string_view s) {
    std::string out;
    for (const auto piece : segments(s)) {
        if (piece.empty() || piece == ".") continue;
        if (!out.empty()) out += '/';
        out += piece;
    }
    return out;
}

std::string_view strip_trailing_slashes(std::string_view s) {
    while (s.ends_with('/')) s.remove_suffix(1);
    return s;
}

// What a package places, and where, is read as the record's allow-list
// reads it.
using core::deliveries::matches_pattern;
using core::deliveries::place_entries;
using core::deliveries::PlaceEntry;

// The regular file the name `path` shows (a link at the name followed, as
// the user may keep a deployed file elsewhere), judged against bytes of
// `known` size: its size, and its SHA-1 when it holds no more than that (a
// larger one differs unread, and is kept for an undo by its size alone; a
// smaller one is read for the undo's judgement, which its digest serves).
// None when no regular file can be read there.
struct InTheWay {
    std::optional<std::string> digest;
    std::uint64_t size = 0;
};
std::optional<InTheWay> in_the_way(const stdfs::path& path, std::uint64_t known) {
    const core::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    InTheWay out{std::nullopt, static_cast<std::uint64_t>(st.st_size)};
    if (out.size > known) return out;
    out.digest = core::integrity::sha1_of_file(fd.get(), known);
    if (!out.digest && errno != EFBIG) return std::nullopt;
    return out;
}

}  // namespace

stdfs::path workspace_root() { return core::deliveries::base_folder(core::deliveries::Base::workspace); }

std::string content_sha1(std::string_view bytes) { return core::integrity::sha1_hex(bytes); }

namespace {

// Refuses a place entry, saying why.
void refuse_entry(const PlaceEntry& entry, std::string_view package_name, std::string_view why, hints::Hints& hints) {
    hints.push_back(
        hints::Hint::warn("PLACE_INVALID", fmt::format("{}: install.place entry refused ({}): {} -> {}", package_name,
                                                       core::text::lossy_utf8(why), entry.from, entry.to)));
}

// The destination folder of an entry, without trailing slashes; none (with
// its hint) when the entry is refused: a folder that is, or lies inside, a
// place the program or another delivery owns (core/deliveries) included.
std::optional<std::string> checked_destination(const PlaceEntry& entry, std::string_view package_name,
                                               const core::deliveries::Reserved& reserved, hints::Hints& hints) {
    const std::string_view to = strip_trailing_slashes(entry.to);
    if (entry.from.starts_with('/') || entry.to.starts_with('/') || has_dotdot(entry.from) || has_dotdot(entry.to)) {
        refuse_entry(entry, package_name, "paths must be relative with no ..", hints);
        return std::nullopt;
    }
    // An empty destination would make keys that read as absolute paths
    // ("/a.json") to whoever joins them onto the workspace later.
    if (to.empty()) {
        refuse_entry(entry, package_name, "\"to\" must name a folder inside the workspace, e.g. \"project-content/\"",
                     hints);
        return std::nullopt;
    }
    if (const auto why = reserved.refusal(core::deliveries::Base::workspace, to, core::deliveries::Reach::folder)) {
        refuse_entry(entry, package_name, *why, hints);
        return std::nullopt;
    }
    return std::string(to);
}

// A file of the module a place entry names: its name, and where it lies
// below the module (none for a name no path of the workspace can take).
struct Match {
    std::string name;
    std::optional<core::fs::RelPath> rel;
};

// The regular files of the module that `from` ("dir/pattern" or "pattern")
// names, in order. A pattern passes over the folders it matches; a name
// without "*" that is a folder, and anything matched that is a link, a
// FIFO or a device, stops the delivery (NotASource), named.
std::vector<Match> matching_sources(const core::fs::SourceTree& module, const std::string& from) {
    const std::size_t slash = from.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : plain_path(from.substr(0, slash));
    const std::string pattern = slash == std::string::npos ? from : from.substr(slash + 1);
    const auto source_dir = folder.empty() ? std::optional(core::fs::RelPath()) : core::fs::RelPath::parse(folder);
    if (!source_dir) return {};
    std::vector<Match> matches;
    for (auto& [name, listed] : module.entries(*source_dir).value_or(std::vector<core::fs::FolderEntry>{})) {
        if (!matches_pattern(core::text::lossy_utf8(name), pattern)) continue;
        // The mark a change keeps at the module's top while it runs is the
        // program's, no file of the release (no archive may ship one there).
        if (folder.empty() && name == core::state::kMadeMark) continue;
        auto source = source_dir->child(name);
        // Listed as a file, it is taken for one without a look at its
        // status: reading it opens it, and refuses anything else it is.
        if (source && listed != DT_REG) {
            const auto type = module.type(*source);
            if (!type || (S_ISDIR(*type) && pattern.find('*') != std::string::npos)) continue;
            // Anything else than a regular file is refused as it is opened.
            if (!S_ISREG(*type)) module.file(*source);
        }
        matches.push_back({std::move(name), std::move(source)});
    }
    std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.name < b.name; });
    return matches;
}

// The record's map of placed files (key -> digest), found and filled
// through an index: placing n files is n steps, not n².
class PlacedMap {
public:
    explicit PlacedMap(Json placed)
        : placed_(placed.is_object() ? std::move(placed) : Json::object()),
          index_(placed_.get_ref<Json::object_t&>()) {}
    PlacedMap(const PlacedMap&) = delete;
    PlacedMap& operator=(const PlacedMap&) = delete;

    std::optional<std::string> digest(const std::string& key) const {
        const Json* value = index_.find(key);
        if (!value || !value->is_string()) return std::nullopt;
        return value->get<std::string>();
    }

    void set(const std::string& key, const std::string& digest) { index_.slot(key) = digest; }

    Json take() && { return std::move(placed_); }

private:
    Json placed_;
    core::json::KeyIndex index_;
};

// One reconcile of a package's placements: the record's map, what was
// written, and the workspace opened once, so every target is read and written
// through it, never through a link, and its folders stay open across files.
class Placer {
public:
    // `release_bytes`: the most any file the package placed can hold
    // (most_a_placed_file_holds), where that is known.
    // `judged`: what the module's files held when its tree was verified.
    Placer(const core::fs::SourceTree& module, std::string_view package_name, Json placed, hints::Hints& hints,
           core::durable::Set& written, std::optional<std::uint64_t> release_bytes, const core::fs::JudgedFiles* judged)
        : module_(module),
          package_name_(package_name),
          placed_(std::move(placed)),
          hints_(hints),
          written_set_(written),
          release_bytes_(release_bytes),
          judged_(judged) {}

    // Room for `more` files to wait, made before they are placed: a list
    // that grew by one file at a time would move every file waiting (its
    // bytes and names) to fresh memory each time it doubled.
    void expect(std::size_t more) {
        if (pending_.size() + more > pending_.capacity())
            pending_.reserve(std::max(pending_.size() + more, pending_.capacity() * 2));
    }

    // Decides what becomes of one source file of the module; a file to
    // write waits for write_pending, which names them all in the record
    // first.
    void place(const Match& match, const std::string& to) {
        const std::string& file_name = match.name;
        std::string key = to + "/" + core::text::lossy_utf8(file_name);
        std::string content;
        std::optional<Source> streamed;
        std::string digest;
        // Only the bytes the verified tree held are placed, read once.
        const core::fs::Judged* judged = nullptr;
        if (match.rel && judged_) {
            judged = judged_->find(match.rel->str());
            if (!judged) {
                not_placed(key, "the verified module holds no such file", false);
                return;
            }
        }
        if (match.rel && !read_source(*match.rel, content, streamed, digest, judged)) {
            if (judged) not_placed(key, "the package's copy changed since it was verified", false);
            return;
        }
        // The package names the folder and the file: both stay inside the
        // workspace, whatever links it holds.
        const auto rel = match.rel ? core::fs::RelPath::parse(plain_path(fmt::format("{}/{}", to, file_name)))
                                   : std::nullopt;
        if (!rel) {
            not_placed(key, "not a file name of the workspace", false);
            return;
        }
        std::optional<std::string> current_digest;
        std::uint64_t current_size = 0;
        const std::uint64_t wanted_size = streamed ? static_cast<std::uint64_t>(streamed->size) : content.size();
        // Nothing at all stood at the name (nor its folder): the write then
        // takes only a free name.
        bool free = false;
        try {
            // The regular file there, read in pieces whatever its size. In
            // a folder found missing, nothing stands at any name: the write
            // takes only a free name, so one made meanwhile is not written
            // over.
            const std::string folder = rel->parent().str();
            const bool looked_for = folder_looked_for_ && folder_looked_for_->first == folder;
            const bool folder_missing = looked_for && folder_looked_for_->second;
            const core::fs::Fd current = folder_missing ? core::fs::Fd() : workspace_writer().open_file(*rel);
            const int looked = folder_missing ? ENOENT : current.valid() ? 0 : errno;
            free = looked == ENOENT;
            if (free && !looked_for) {
                const core::fs::Fd there = workspace_writer().open_folder(rel->parent(), false);
                folder_looked_for_.emplace(folder, !there.valid() && errno == ENOENT);
            }
            // Anything else standing there (a link, a FIFO, a folder, a file
            // its owner may not read) or on the way is no file the program
            // placed, and no undo could give it back: it stays.
            if (looked != 0 && !free) {
                not_placed(key,
                           looked == EINVAL ? "something other than a file stands at its name, and it stays"
                                            : os_error_text(looked),
                           looked == ELOOP || looked == ENOTDIR);
                return;
            }
            // Read no further than a file the program placed could hold:
            // the new bytes, or where the record names others, the most
            // the release holds.
            const auto recorded = placed_.digest(key);
            std::optional<std::uint64_t> limit = wanted_size;
            if (recorded && *recorded != digest)
                limit = release_bytes_ ? std::optional(std::max(wanted_size, *release_bytes_)) : std::nullopt;
            struct stat current_st {};
            if (current.valid() && ::fstat(current.get(), &current_st) == 0)
                current_size = static_cast<std::uint64_t>(current_st.st_size);
            if (current.valid() && !(current_digest = core::integrity::sha1_of_file(current.get(), limit))) {
                // Larger than any of them: the user's, and it stays.
                if (errno == EFBIG) {
                    skipped_modified(key, module_.shown(*match.rel), workspace_ / to / file_name, false);
                    return;
                }
                // A file that cannot be read through is no more the
                // program's to replace: its bytes could not be kept for an
                // undo.
                not_placed(key, os_error_text(errno != 0 ? errno : EIO), false);
                return;
            }
            if (current_digest) {
                if (current_digest == digest) {
                    placed_.set(key, digest);
                    return;
                }
                // Neither the bytes the record says the program left nor
                // the new ones: never taken as the program's, whatever it
                // holds (a file of NUL bytes a power cut left included).
                if (placed_.digest(key) != current_digest) {
                    skipped_modified(key, module_.shown(*match.rel), workspace_ / to / file_name,
                                     limit ? core::integrity::only_nul_bytes(current.get(), *limit)
                                           : core::integrity::only_nul_bytes(current.get()));
                    return;
                }
            }
        } catch (const Error& e) {
            not_placed(key, e.message(), false);
            return;
        }
        // A later entry placing the same file wins, as if written after it.
        if (const auto at = pending_index_.find(rel->str()); at != pending_index_.end()) {
            auto& earlier = pending_[at->second];
            earlier.key = std::move(key), earlier.content = std::move(content), earlier.digest = std::move(digest);
            earlier.source = std::move(streamed);
            earlier.to = to;
            // Judged again just now: what stands there is the later look's.
            earlier.before = std::move(current_digest);
            earlier.before_bytes = current_size;
            earlier.size = wanted_size;
            earlier.free = free;
            return;
        }
        pending_index_.emplace(rel->str(), pending_.size());
        pending_.push_back({std::move(key), std::move(*rel), std::move(content), std::move(streamed), std::move(digest),
                            std::move(current_digest), current_size, wanted_size, to, free});
    }

    // Writes the files `place` chose. The record names each one first, with
    // what stood there, and the old bytes are kept beside it. Throws Error
    // when the record cannot be written (nothing is).
    void write_pending(transaction::Transaction& journal) {
        std::vector<transaction::DeliveredFile> files;
        for (const auto& p : pending_) {
            files.push_back({transaction::DeliveredFile::Base::workspace, p.rel.str(), p.before, p.digest,
                             p.before ? std::optional(core::state::kept_name_of(p.rel.name())) : std::nullopt});
            files.back().before_bytes = p.before ? std::optional(p.before_bytes) : std::nullopt;
            files.back().after_bytes = p.size;
        }
        // The old bytes of every file are kept first, and made durable in
        // one flush before the first file is replaced. An old copy that
        // cannot be kept fails the change: an undo could not give the file
        // back.
        files = journal.intend_files(std::move(files));
        std::vector<bool> kept(pending_.size());
        for (std::size_t i = 0; i < pending_.size(); ++i)
            kept[i] = transaction::keep_old_bytes(workspace_writer(), files[i], journal.written());
        journal.flush_kept(files);
        const auto failed = [&](const Pending& p, int err) {
            not_placed(p.key,
                       err == ESTALE   ? "the package's copy changed while it was placed"
                       : err == EEXIST ? "something was put at its name meanwhile, and it stays"
                                       : os_error_text(err),
                       err == ELOOP || err == ENOTDIR || err == EISDIR);
        };
        // One temporary after another: the signals are held back across
        // them, not around each. Every file is written first, and all are
        // flushed together before the first takes its name.
        const core::fs::TemporaryBatch batch;
        std::optional<core::fs::Root::Batch> publishing;
        std::vector<std::optional<std::size_t>> number(pending_.size());
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            const Pending& p = pending_[i];
            if (!kept[i]) {
                not_placed(p.key, os_error_text(ELOOP), true);
                continue;
            }
            try {
                if (!publishing) publishing.emplace(workspace_writer());
                const auto over = p.free ? core::fs::Over::nothing : core::fs::Over::anything;
                if (const int err = p.source
                                        ? add_streamed(module_, *publishing, *p.source, p.rel, over, number[i])
                                        : (number[i] = publishing->add(p.rel, p.content, std::nullopt, {}, over), 0))
                    failed(p, err);
            } catch (const Error& e) {
                not_placed(p.key, e.message(), false);
            }
        }
        if (publishing) publishing->publish();
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            const Pending& p = pending_[i];
            if (!number[i]) continue;
            if (const int err = publishing->result(*number[i])) {
                failed(p, err);
                continue;
            }
            placed_.set(p.key, p.digest);
            ++written_;
            destinations_.insert(p.to);
        }
        pending_.clear();
        pending_index_.clear();
        held_ = 0;
    }

    void tell_placed() const {
        if (written_ == 0) return;
        hints_.push_back(hints::Hint::info(
            "FILES_PLACED",
            fmt::format("{}: {} payload file(s) placed into {} (vorl_modules stays the versioned source "
                        "of truth; uninstall removes unmodified placements)",
                        package_name_, written_,
                        core::text::join({destinations_.begin(), destinations_.end()}, ", "))));
    }

    Json take_placed() { return std::move(placed_).take(); }

private:
    // A file too large to wait in memory, read again from the module when
    // it is written: where it is, and what it was when its digest was taken.
    struct Source {
        core::fs::RelPath path;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        struct timespec changed {};
        // What the verified tree held there (none where nothing was verified).
        std::optional<core::fs::Judged> judged;
    };
    // What the files waiting to be written may hold in memory together: a
    // file beyond it waits as its name and is written from the module file
    // a piece at a time, so memory stays bounded whatever the files' size.
    static constexpr std::uint64_t kHeldBytes = 16ull << 20;

    // The digest of the module file `source`, with its bytes in `content`
    // while they fit in what is left of `kHeldBytes`, else as a `Source` in
    // `streamed`. False when it cannot be read, or with `judged`, when it
    // holds other bytes than those (read no further than one byte past).
    bool read_source(const core::fs::RelPath& source, std::string& content, std::optional<Source>& streamed,
                     std::string& digest, const core::fs::Judged* judged) {
        struct stat opened {};
        const core::fs::Fd in = module_.file(source, opened);
        if (!in.valid()) return false;
        const std::uint64_t room = kHeldBytes - std::min(held_, kHeldBytes);
        const std::uint64_t most = judged ? judged->size : std::numeric_limits<std::uint64_t>::max();
        // A file that shows what it showed as it was judged, a tick after its
        // last change, is read to its known size only: a look once its bytes
        // are read tells whether they are still those summed, as any change
        // since would have moved its change time. Else it is read to its end
        // and summed again.
        bool known = judged && most <= room && judged->shows(opened);
        char piece[64 * 1024];
        for (;;) {
            std::size_t ask = sizeof piece;
            if (known && content.size() == most) {
                struct stat after {};
                if (::fstat(in.get(), &after) == 0 && judged->shows(after)) {
                    held_ += content.size();
                    digest = content_sha1(content);
                    return true;
                }
                known = false;
            } else if (known) {
                ask = static_cast<std::size_t>(std::min<std::uint64_t>(ask, most - content.size()));
            }
            const ssize_t n = core::fs::retry_interrupted(
                [&] { return ::pread(in.get(), piece, ask, static_cast<off_t>(content.size())); });
            if (n < 0) return false;
            if (n == 0) break;
            if (content.size() + static_cast<std::uint64_t>(n) > std::min(room, most)) {
                if (content.size() + static_cast<std::uint64_t>(n) > most) return false;
                // Read again whole for its digests, never held; its copy is
                // checked against what was summed here as it is made.
                content = std::string();
                struct stat st {};
                if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
                core::integrity::Sha1 sha1;
                core::integrity::Sha256 sha256;
                std::uint64_t size = 0;
                if (::lseek(in.get(), 0, SEEK_SET) != 0 ||
                    core::integrity::read_within(in.get(), most, [&](std::string_view p) {
                        sha1.update(p);
                        sha256.update(p);
                        size += p.size();
                    }) != 0)
                    return false;
                const core::fs::Judged read{size, sha256.sum()};
                if (judged && (read.size != judged->size || read.sum != judged->sum)) return false;
                digest = sha1.hex();
                streamed = Source{source, st.st_dev, st.st_ino, st.st_size, st.st_ctim, read};
                return true;
            }
            content.append(piece, static_cast<std::size_t>(n));
        }
        if (judged && (content.size() != judged->size || core::integrity::sha256_sum(content) != judged->sum))
            return false;
        held_ += content.size();
        digest = content_sha1(content);
        return true;
    }

    // Adds to `batch` the write of a file that waited as its name, from the
    // module file, which must still be the one its digest was taken of: 0
    // with its number in `number`, or an errno.
    static int add_streamed(const core::fs::SourceTree& module, core::fs::Root::Batch& batch, const Source& source,
                            const core::fs::RelPath& rel, core::fs::Over over, std::optional<std::size_t>& number) {
        const core::fs::Fd in = module.file(source.path);
        struct stat st {};
        if (!in.valid() || ::fstat(in.get(), &st) != 0) return errno;
        if (st.st_dev != source.dev || st.st_ino != source.ino || st.st_size != source.size ||
            st.st_ctim.tv_sec != source.changed.tv_sec || st.st_ctim.tv_nsec != source.changed.tv_nsec)
            return ESTALE;
        // The bytes summed, copied as it is added: never what the file
        // holds after.
        number = batch.add_from(rel, in.get(), std::nullopt, {}, over, source.judged ? &*source.judged : nullptr);
        return 0;
    }

    const core::fs::Root& workspace_writer() {
        if (!root_) {
            try {
                core::durable::make_folders(workspace_, written_set_);
            } catch (const Error&) {
            }
            root_.emplace(workspace_, written_set_);
        }
        return *root_;
    }

    // `in_the_way`: a link, or a file where a folder goes, stopped it;
    // anything else (a full disk, no permission) is told by its own text.
    void not_placed(const std::string& key, const std::string& why, bool in_the_way) {
        hints_.push_back(hints::Hint::warn(
            "PLACE_NOT_WRITTEN",
            in_the_way ? fmt::format("{}: {} was not placed ({}); a link or a file where a folder goes is never "
                                     "written through",
                                     package_name_, key, why)
                       : fmt::format("{}: {} was not placed ({})", package_name_, key, why)));
    }

    // `blank`: the file holds NUL bytes only, or nothing.
    void skipped_modified(const std::string& key, const stdfs::path& source, const stdfs::path& target, bool blank) {
        hints_.push_back(hints::Hint::warn("PLACE_SKIPPED_MODIFIED",
                                           blank ? fmt::format("{}: {} holds only NUL bytes or nothing (what a write "
                                                               "cut short by a crash or a power cut leaves), which is "
                                                               "neither what this package would place nor what the "
                                                               "CLI placed; left untouched",
                                                               package_name_, key)
                                                 : fmt::format("{}: {} differs from what this package would place and "
                                                               "is not a file the CLI placed; left untouched",
                                                               package_name_, key))
                             .with_action("if the workspace copy should be replaced, copy it over deliberately")
                             .with_cmd(fmt::format("cp {} {}", source.string(), target.string())));
    }

    const core::fs::SourceTree& module_;
    std::string_view package_name_;
    PlacedMap placed_;
    hints::Hints& hints_;
    core::durable::Set& written_set_;
    std::optional<std::uint64_t> release_bytes_;
    const core::fs::JudgedFiles* judged_;
    const stdfs::path workspace_ = workspace_root();
    std::optional<core::fs::Root> root_;
    // The destination folder last looked for as a file was found missing,
    // and whether it was missing too.
    std::optional<std::pair<std::string, bool>> folder_looked_for_;
    std::size_t written_ = 0;
    std::set<std::string> destinations_;
    // Files to write, in the order chosen, and where each is in that list.
    struct Pending {
        std::string key;
        core::fs::RelPath rel;
        std::string content;
        // Else the bytes are read from here when written.
        std::optional<Source> source;
        std::string digest;
        std::optional<std::string> before;  // the digest of what stands there
        std::uint64_t before_bytes = 0;     // and its size
        std::uint64_t size = 0;             // of the new bytes
        std::string to;
        bool free = false;  // nothing stood at the name
    };
    std::vector<Pending> pending_;
    std::map<std::string, std::size_t> pending_index_;
    // What the files in `pending_` hold in memory.
    std::uint64_t held_ = 0;
};

}  // namespace

void reconcile_placed_files(const stdfs::path& module_dir, std::string_view package_name,
                            core::state::RecordEditView record, hints::Hints& hints, core::durable::Set& written,
                            transaction::Transaction& journal, const core::fs::JudgedFiles* judged) {
    const auto manifest = read_manifest(module_dir);
    if (!manifest) return;
    const auto entries = place_entries(*manifest, module_dir);
    if (entries.empty()) return;

    Json placed = Json::object();
    // A sum a record others could have written gives never decides that a
    // file of the user's is the program's to replace.
    if (const Json* previous = record.read().placed_files(); previous && !record.read().others_could_write())
        placed = *previous;
    const core::fs::SourceTree module(module_dir);
    Placer placer(module, package_name, std::move(placed), hints, written,
                  most_a_placed_file_holds(record.read(), {module_dir}), judged);
    const core::deliveries::Reserved reserved;
    for (const auto& entry : entries) {
        const auto to = checked_destination(entry, package_name, reserved, hints);
        if (!to) continue;
        const auto context = fmt::format("{}: placing {}", package_name, entry.from);
        const auto sources = with_context(context, [&] { return matching_sources(module, entry.from); });
        placer.expect(sources.size());
        // The folder's own pieces looked at once, not again for each file.
        auto folder = reserved.reach(core::deliveries::Base::workspace, *to);
        for (const auto& source : sources) {
            // A file whose own name is such a place (a ".git", the agent's
            // settings where the workspace is the home) is refused as its
            // folder would be; the entry's other files go on.
            if (const auto why = reserved.refusal_inside(folder, source.name, core::deliveries::Reach::file)) {
                refuse_entry(entry, package_name, *why, hints);
                continue;
            }
            with_context(context, [&] { placer.place(source, *to); });
        }
    }
    placer.write_pending(journal);
    placer.tell_placed();
    record.set_placed_files(placer.take_placed());
}

unsigned managed_file_mode(const Json* mode) {
    constexpr unsigned kDefault = 0644;
    if (!mode || !mode->is_string()) return kDefault;
    std::string_view text = mode->get_ref<const std::string&>();
    while (text.starts_with("0o")) text.remove_prefix(2);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return kDefault;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return kDefault;
        value = value * 8 + static_cast<unsigned>(c - '0');
        if (value > 0xffffffffULL) return kDefault;
    }
    // Only permission bits: a mode must never make the file set-user-id.
    return static_cast<unsigned>(value) & 0777;
}

void reconcile_managed_files(const stdfs::path& module_dir, std::string_view package_name, hints::Hints& hints,
                             core::durable::Set& written, transaction::Transaction& journal,
                             const core::fs::JudgedFiles* judged) {
    const auto manifest = read_manifest(module_dir);
    if (!manifest) return;
    const Json* entries = read::array(&*manifest, "managed_files");
    if (!entries) return;
    const stdfs::path home = core::deliveries::base_folder(core::deliveries::Base::home);
    const core::fs::SourceTree module(module_dir);
    const core::deliveries::Reserved reserved;
    for (const Json& entry : *entries) {
        const auto src = read::text(&entry, "src");
        const auto dest = read::text(&entry, "dest");
        if (!src || !dest || !stays_inside(*src) || !dest->starts_with("~/") || dest->size() <= 2) continue;
        const std::string_view rel = std::string_view(*dest).substr(2);
        const auto refuse = [&](std::string_view why) {
            hints.push_back(hints::Hint::warn(
                "MANAGED_FILE_REFUSED", fmt::format("{}: managed file {} was not written: {}", package_name, *dest,
                                                    core::text::lossy_utf8(why))));
        };
        if (!stays_inside(rel)) {
            refuse("its destination must stay inside the home directory (\"~/\" then a relative path with no ..)");
            continue;
        }
        // Nothing the program or another delivery owns, judged before
        // anything standing there is read.
        if (const auto why = reserved.refusal(core::deliveries::Base::home, rel, core::deliveries::Reach::file)) {
            refuse(*why);
            continue;
        }
        const auto canonical = core::fs::RelPath::parse(plain_path(*src));
        if (!canonical) continue;
        const stdfs::path deployed = home / std::string(rel);
        // Digested and written from the one open file, a piece at a time
        // whatever its size.
        const core::fs::Fd wanted = with_context(fmt::format("{}: managed file {}", package_name, *dest),
                                                 [&] { return module.file(*canonical); });
        if (!wanted.valid()) continue;
        // What the verified tree held there, the only bytes written.
        const core::fs::Judged* verified = nullptr;
        if (judged) {
            verified = judged->find(canonical->str());
            if (!verified) continue;
        }
        const auto digest_of_wanted = core::integrity::sha1_of_file(
            wanted.get(), verified ? std::optional(verified->size) : std::nullopt);
        if (!digest_of_wanted) {
            if (verified && errno == EFBIG)
                hints.push_back(hints::Hint::warn(
                    "MANAGED_FILE_NOT_WRITTEN",
                    fmt::format("{}: managed file {} was not written (the package's copy changed since it was "
                                "verified)",
                                package_name, *dest)));
            continue;
        }
        const std::string& wanted_digest = *digest_of_wanted;
        struct stat wanted_st {};
        if (!verified && ::fstat(wanted.get(), &wanted_st) != 0) continue;
        const std::uint64_t wanted_size = verified ? verified->size : static_cast<std::uint64_t>(wanted_st.st_size);
        // Nothing at all stood there: the write then takes only a free name.
        // Looked at before its bytes are read: a file put there between the
        // two looks is then read, and kept as what stood, never taken for
        // none and replaced.
        struct stat seen {};
        const int looked = ::lstat(deployed.c_str(), &seen) == 0 ? 0 : errno;
        const bool nothing_stood = looked == ENOENT;
        const auto current = in_the_way(deployed, wanted_size);
        if (current && current->digest == wanted_digest) continue;
        const bool free = nothing_stood && !current;
        // Written beside the deployed file under its own sibling name, then
        // renamed over it.
        const std::string target = plain_path(rel);
        const std::string sibling = core::deliveries::managed_sibling(stdfs::path(target).filename().string());
        const auto not_written = [&](const std::string& why) {
            hints.push_back(hints::Hint::warn("MANAGED_FILE_NOT_WRITTEN",
                                              fmt::format("{}: managed file {} was not written ({}); a link or a file "
                                                          "where a folder goes is never written through",
                                                          package_name, *dest, why)));
        };
        // Something stands there that is no file it could read (a link
        // leading nowhere, a FIFO, a folder, a file its owner may not read):
        // neither a drifted copy to heal nor anything an undo could give
        // back. It stays.
        if (!nothing_stood && !current) {
            not_written(looked != 0 ? os_error_text(looked)
                                    : "something other than a file it could read stands at its name, and it stays");
            continue;
        }
        std::optional<core::fs::Root> root;
        std::optional<core::fs::RelPath> at;
        try {
            root.emplace(home, written);
            at = core::fs::RelPath::checked(target, home);
        } catch (const Error& e) {
            not_written(e.message());
            continue;
        }
        // What stood there comes back if the change is undone; a record or
        // an old copy that cannot be written fails the change.
        transaction::DeliveredFile named{transaction::DeliveredFile::Base::home, at->str(),
                                         current ? current->digest : std::nullopt, wanted_digest,
                                         current ? std::optional(core::state::kept_name_of(at->name())) : std::nullopt};
        named.before_bytes = current ? std::optional(current->size) : std::nullopt;
        named.after_bytes = wanted_size;
        const transaction::DeliveredFile file = journal.intend_files({std::move(named)}).front();
        if (!transaction::keep_old_bytes(*root, file, journal.written())) {
            not_written(os_error_text(ELOOP));
            continue;
        }
        journal.flush_kept({file});
        try {
            root->publish_from(*at, wanted.get(), managed_file_mode(read::member(entry, "mode")), sibling,
                               free ? core::fs::Over::nothing : core::fs::Over::anything, verified);
        } catch (const Error& e) {
            not_written(e.message());
            continue;
        }
        hints.push_back(hints::Hint::warn(
            "MANAGED_FILE_REASSERTED",
            fmt::format("{}: the deployed file {} {} the package's canonical copy and was re-asserted. This is how a "
                        "clobbered update hook (or any shared deployed artifact) heals without waiting for a version "
                        "bump",
                        package_name, *dest, current ? "had DRIFTED from" : "was MISSING vs")));
    }
}

bool placed_key_is_safe(std::string_view key) { return stays_inside(key) && key.find('\0') == std::string_view::npos; }

std::optional<std::string> verified_copy_digest(std::string_view key, const core::deliveries::Manifests& manifests) {
    const stdfs::path as_path(core::deliveries::plain_text(key));
    const std::string folder = as_path.parent_path().string();
    const std::string name = as_path.filename().string();
    for (const auto& [module_dir, manifest] : manifests) {
        // A later entry placing the same file wins, as the placer has it.
        std::optional<std::string> found;
        for (const auto& entry : place_entries(manifest, module_dir)) {
            if (!stays_inside(entry.from) || core::deliveries::plain_text(entry.to) != folder) continue;
            const std::size_t slash = entry.from.rfind('/');
            const std::string pattern = slash == std::string::npos ? entry.from : entry.from.substr(slash + 1);
            if (!matches_pattern(name, pattern)) continue;
            const std::string from_folder = slash == std::string::npos ? std::string() : entry.from.substr(0, slash);
            const auto source = core::fs::RelPath::parse(
                plain_path(from_folder.empty() ? name : from_folder + "/" + name));
            if (!source) continue;
            try {
                const core::fs::SourceTree module(module_dir);
                const core::fs::Fd file = module.file(*source);
                if (!file.valid()) continue;
                if (auto digest = core::integrity::sha1_of_file(file.get())) found = std::move(digest);
            } catch (const Error&) {
            }
        }
        if (found) return found;
    }
    return std::nullopt;
}

std::optional<std::string> removal_digest(const core::state::RecordView& record, std::string_view key,
                                          const Json& recorded, const core::deliveries::Manifests& manifests) {
    if (!record.others_could_write()) {
        if (!recorded.is_string()) return std::nullopt;
        return recorded.get<std::string>();
    }
    return verified_copy_digest(key, manifests);
}

void remove_placed_files(const core::state::RecordView& record, std::string_view package_name,
                         const core::deliveries::Manifests& manifests, hints::Hints& hints, core::durable::Set& written,
                         transaction::Transaction& journal) {
    const Json* recorded = record.placed_files();
    if (!recorded) return;
    const stdfs::path root = workspace_root();
    // The record that named these files is about to go: each one that stays
    // is told, with where it is and why, or the user would never learn of it.
    const auto left = [&](const std::string& key, const std::string& why) {
        hints.push_back(hints::Hint::warn("PLACED_FILE_LEFT",
                                          fmt::format("{}: the placed file {} was left in place ({}); no record "
                                                      "names it any more",
                                                      package_name, (root / key).string(), why))
                            .with_action("delete it yourself if it is no longer wanted"));
    };
    // A name the package's manifest does not place there is the state
    // file's word alone, which another user may have written: it stays.
    // So does a file of a record others could have written that is not,
    // byte for byte, the verified package's own copy: a sum that record
    // gives decides nothing.
    const bool doubted = record.others_could_write();
    Json vouched = Json::object();
    for (const auto& [key, digest] : recorded->items()) {
        if (!digest.is_string() || !placed_key_is_safe(key)) continue;
        if (!core::deliveries::delivered(core::deliveries::Base::workspace, core::deliveries::plain_text(key), false,
                                         manifests, package_name)) {
            left(key, "the package's manifest places no such file there, so it is not taken as one the CLI placed");
            continue;
        }
        if (const auto expected = removal_digest(record, key, digest, manifests))
            vouched[key] = *expected;
        else
            left(key,
                 "no verified copy of the package says what it held, and the record naming it is one others "
                 "could have written");
    }
    const Json* placed = &vouched;
    // No file the release placed holds more than the release: a larger one
    // at its name is the user's, judged without reading it to its end.
    std::vector<stdfs::path> module_folders;
    for (const auto& [folder, manifest] : manifests) module_folders.push_back(folder);
    const std::optional<std::uint64_t> bound = most_a_placed_file_holds(record, module_folders);
    std::optional<core::fs::Root> workspace;
    try {
        workspace.emplace(root, written);
    } catch (const Error& e) {
        std::error_code ec;
        if (!stdfs::exists(stdfs::symlink_status(root, ec)) && !ec) return;  // nothing placed is left
        for (const auto& [key, digest] : placed->items())
            if (digest.is_string() && placed_key_is_safe(key)) left(key, e.message());
        return;
    }
    // A file that holds something else stays; named when the record that
    // named it could have been another's word. One whose folder is reached
    // only through a link (an older program placed it there) or is no
    // folder was never looked at: it may hold the placed bytes, and stays
    // where no record will name it again.
    const auto kept_as_it_is = [&](const std::string& key, const core::fs::RelPath& rel) {
        if (!workspace->open_folder(rel.parent(), false).valid() && (errno == ELOOP || errno == ENOTDIR)) {
            left(key, "a link or something other than a folder stands on its way");
            return;
        }
        if (!doubted) return;
        if (!workspace->open_file(rel).valid() && errno == ENOENT) return;
        left(key,
             "it is not the package's verified copy byte for byte, and the record naming it is one others "
             "could have written");
    };
    std::vector<std::pair<std::string, transaction::DeliveredFile>> files;
    std::vector<core::fs::RelPath> rels;
    for (const auto& [key, digest] : placed->items()) {
        if (!digest.is_string() || !placed_key_is_safe(key)) continue;
        const auto rel = core::fs::RelPath::parse(plain_path(key));
        if (!rel) continue;
        rels.push_back(*rel);
        files.emplace_back(key, transaction::DeliveredFile{transaction::DeliveredFile::Base::workspace, rel->str(),
                                                           digest.get<std::string>(), std::nullopt,
                                                           core::state::kept_name_of(rel->name())});
    }
    std::vector<transaction::DeliveredFile> named;
    for (const auto& [key, file] : files) named.push_back(file);
    named = journal.intend_files(std::move(named));
    // Made durable with the rest of the change before the state files
    // name it; a flush that fails fails the change (its undo gives the
    // files back). File after file in the same folders: each folder's
    // private folder for the removals made once.
    const core::fs::RemovalBatch removals;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const int err = transaction::set_file_aside(*workspace, named[i], written, bound);
        if (err == ECANCELED)
            kept_as_it_is(files[i].first, rels[i]);
        else if (err != 0)
            left(files[i].first, os_error_text(err));
    }
}

}  // namespace vorl_duvu::commands::pkg::install
