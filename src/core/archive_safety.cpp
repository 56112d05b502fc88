#include "core/archive_safety.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>

#include <fmt/format.h>
#include <zlib.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/intent.hpp"
#include "core/tar_reader.hpp"
#include "core/text.hpp"

namespace vorl_duvu::core::archive_safety {

namespace {

constexpr std::size_t kMaxProblems = 5;

// The words tar's long listing puts between a link's name and its target.
// A member name holding them is refused as it always was: any listing of the
// archive would show a link whose target is not the real one.
constexpr std::string_view kSymlinkArrow = " -> ";
constexpr std::string_view kHardlinkWords = " link to ";

// A name or link target as tar lists it, so that problems read as they did
// when they came from tar's listing: control characters, backslashes and
// bytes that are not UTF-8 escaped the way tar escapes them.
std::string listed(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c >= 0x80) {
            // A whole printable UTF-8 character stays; C1 controls and stray
            // bytes are escaped one byte at a time.
            const std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
            const std::string_view seq = raw.substr(i, len);
            const bool c1_control = c == 0xc2 && seq.size() == 2 && static_cast<unsigned char>(seq[1]) < 0xa0;
            if (len > 1 && seq.size() == len && text::is_valid_utf8(seq) && !c1_control) {
                out += seq;
                i += len;
                continue;
            }
            out += fmt::format("\\{:03o}", c);
            ++i;
            continue;
        }
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\{:03o}", c);
                else
                    out += static_cast<char>(c);
        }
        ++i;
    }
    return out;
}

// Whether tar lists `raw` as it is: printable ASCII, no backslash. Most
// names are, and a member of thousands then costs no copy of its name.
bool listed_as_is(std::string_view raw) {
    return std::all_of(raw.begin(), raw.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7f && c != '\\';
    });
}

// The problems of an archive, in the order they are reported: every member
// name first, then links, types and modes. Only as many as are shown are kept.
class Rules {
public:
    void member(const tar_reader::Member& m) {
        std::string escaped;
        if (!listed_as_is(m.name)) escaped = listed(m.name);
        const std::string_view name = escaped.empty() ? std::string_view(m.name) : std::string_view(escaped);
        std::string_view tested = name;
        if (tested.starts_with("./")) tested.remove_prefix(2);
        if (is_unsafe_archive_path(tested)) add(names_, fmt::format("member escapes package dir: {}", name));
        for (auto sep : {kSymlinkArrow, kHardlinkWords})
            if (name.find(sep) != std::string::npos)
                add(names_, fmt::format("member name contains \"{}\": {}", sep, name));

        // Links are named with their target, as tar's long listing shows them.
        std::string target_words;
        if (m.type == '1' || m.type == '2') {
            const std::string target = listed(m.link);
            const std::string_view trimmed = text::trim(target);
            if (is_unsafe_archive_path(trimmed))
                add(details_,
                    fmt::format("{} target escapes package dir: {}", m.type == '2' ? "symlink" : "hardlink", trimmed));
            target_words = fmt::format("{}{}", m.type == '2' ? kSymlinkArrow : kHardlinkWords, target);
        } else if (m.sparse) {
            add(details_, fmt::format("member is a sparse file: {}", name));
        } else if (m.type != '0' && m.type != '\0' && m.type != '5') {
            add(details_, fmt::format("member is not a file, folder or link: {}", name));
        }
        if (m.mode & 06000) add(details_, fmt::format("member has setuid or setgid bits: {}{}", name, target_words));
    }

    std::vector<std::string> problems() const {
        std::vector<std::string> all = names_;
        all.insert(all.end(), details_.begin(), details_.end());
        if (all.size() > kMaxProblems) all.resize(kMaxProblems);
        return all;
    }

private:
    static void add(std::vector<std::string>& list, std::string problem) {
        if (list.size() < kMaxProblems) list.push_back(std::move(problem));
    }
    std::vector<std::string> names_, details_;
};

// Far above any package: past these, a tarball's files are left unknown
// rather than held in memory.
constexpr std::size_t kMaxKnownFiles = 200000;
constexpr std::size_t kMaxKnownNameBytes = 16 << 20;

// A member's name as the path tar writes it to: "." pieces and repeated
// slashes say nothing. Empty for the folder itself; none for a name that
// climbs.
std::optional<std::string> unpacked_path(std::string_view name) {
    std::string out;
    while (!name.empty()) {
        const auto slash = name.find('/');
        const std::string_view piece = name.substr(0, slash);
        name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") return std::nullopt;
        if (!out.empty()) out += '/';
        out += piece;
    }
    return out;
}

// The first piece of the path tar writes `name` to (see unpacked_path),
// read in place.
std::string_view first_piece(std::string_view name) {
    while (!name.empty()) {
        const auto slash = name.find('/');
        const std::string_view piece = name.substr(0, slash);
        if (!piece.empty() && piece != ".") return piece;
        if (slash == std::string_view::npos) break;
        name.remove_prefix(slash + 1);
    }
    return {};
}

}  // namespace

std::size_t Contents::files() const { return known_ && finished_ ? files_ : 0; }

const Contents::File* Contents::file(std::string_view path) const {
    if (!known_ || !finished_) return nullptr;
    auto found = entries_.begin() + static_cast<std::ptrdiff_t>(std::min(next_, entries_.size()));
    if (found == entries_.end() || found->path != path)
        found = std::lower_bound(entries_.begin(), entries_.end(), path,
                                 [](const Entry& e, std::string_view p) { return e.path < p; });
    if (found == entries_.end() || found->path != path || found->kind != Kind::file) return nullptr;
    // The next file in path order, past the folders and links between: a
    // walk meets a folder's files one after another, and the next folder's
    // after its own entry.
    auto next = found + 1;
    while (next != entries_.end() && next->kind != Kind::file) ++next;
    next_ = static_cast<std::size_t>(next - entries_.begin());
    return &found->file;
}

void Contents::member(std::string_view name, Kind kind, std::uint64_t size) {
    end_file();
    if (!known_) return;
    // Longer than any path tar could open.
    if (name.size() > PATH_MAX) return forget();
    auto path = unpacked_path(name);
    if (kind == Kind::other || !path) return forget();
    if (path->empty()) {
        if (kind != Kind::folder) forget();
        return;
    }
    name_bytes_ += path->size();
    if (entries_.size() >= kMaxKnownFiles || name_bytes_ > kMaxKnownNameBytes) return forget();
    entries_.push_back({std::move(*path), kind, {}});
    // A link's bytes, and a hard link's, are read back.
    if (kind != Kind::file) return;
    if (hash_)
        hash_->restart();
    else
        hash_ = std::make_unique<integrity::Sha256>();
    entries_.back().file.size = size;
    ++files_;
    open_ = entries_.size() - 1;
}

void Contents::data(std::string_view piece) {
    if (open_ && hash_) hash_->update(piece);
}

void Contents::end_file() {
    if (open_ && hash_) entries_[*open_].file.sum = hash_->sum();
    open_.reset();
}

void Contents::finish() {
    end_file();
    finished_ = true;
    if (!known_) return;
    // A tarball made with its names sorted needs no sort here.
    const auto by_path = [](const Entry& a, const Entry& b) { return a.path < b.path; };
    if (!std::is_sorted(entries_.begin(), entries_.end(), by_path))
        std::sort(entries_.begin(), entries_.end(), by_path);
    // A name given twice holds whichever member tar wrote last, or both.
    const auto twice = std::adjacent_find(entries_.begin(), entries_.end(),
                                          [](const Entry& a, const Entry& b) { return a.path == b.path; });
    if (twice != entries_.end()) forget();
}

void Contents::forget() {
    known_ = false;
    open_.reset();
    entries_.clear();
    entries_.shrink_to_fit();
    files_ = 0;
}

// The gzip layer: inflates member after member, as gzip -d does, and hands the
// tar bytes to the reader. Like gzip, zero bytes after a member are padding;
// anything else there fails (gzip calls it trailing garbage and tar fails).
struct Inspection::State {
    enum class Gzip { member, between_members, zero_padding, broken };

    State()
        : reader(
              [this](const tar_reader::Member& m) {
                  rules.member(m);
                  using Kind = Contents::Kind;
                  // Tar makes a folder of a plain member named with a slash.
                  const bool plain = m.type == '0' || m.type == '\0';
                  const bool folder = m.type == '5' || (plain && m.name.ends_with('/'));
                  const Kind kind = folder                           ? Kind::folder
                                    : plain && !m.sparse             ? Kind::file
                                    : m.type == '1' || m.type == '2' ? Kind::link
                                                                     : Kind::other;
                  contents.member(m.name, kind, m.size);
                  // The whole path spelled only for a name that starts so.
                  if (first_piece(m.name) == state::kMadeMark && unpacked_path(m.name)) ships_made_mark = true;
              },
              [this](std::string_view piece) { contents.data(piece); }) {
        // 16 + 15: a gzip wrapper (no zlib or raw streams), the largest window.
        if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
            gzip = Gzip::broken;
        else
            initialised = true;
    }
    ~State() {
        if (initialised) inflateEnd(&z);
    }

    void feed(std::string_view in) {
        while (!in.empty()) {
            // A broken tar stream is unreadable whatever follows: no need to
            // inflate the rest.
            if (gzip == Gzip::broken || reader.broken()) return;
            if (gzip == Gzip::zero_padding) {
                padding += in.size();
                if (in.find_first_not_of('\0') != std::string_view::npos) gzip = Gzip::broken;
                return;
            }
            if (gzip == Gzip::between_members) {
                if (in.front() == '\0') {
                    gzip = Gzip::zero_padding;
                    continue;
                }
                inflateReset(&z);
                gzip = Gzip::member;
            }
            const bool ended_before = reader.ended();
            const std::size_t chunk = std::min<std::size_t>(in.size(), UINT_MAX);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
            z.avail_in = static_cast<uInt>(chunk);
            for (;;) {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                const int rc = inflate(&z, Z_NO_FLUSH);
                const std::size_t produced = out.size() - z.avail_out;
                // Tar reads nothing after its end: whatever inflates there
                // is no part of the tarball.
                if (reader.ended()) padding += produced;
                if (produced > 0) reader.feed(std::string_view(reinterpret_cast<const char*>(out.data()), produced));
                if (rc == Z_STREAM_END) {
                    gzip = Gzip::between_members;
                    break;
                }
                if (rc != Z_OK && rc != Z_BUF_ERROR) {
                    gzip = Gzip::broken;
                    return;
                }
                // All input taken and nothing more to give out: wait for more.
                if (z.avail_in == 0 && z.avail_out != 0) break;
                if (rc == Z_BUF_ERROR) break;
            }
            const std::size_t consumed = chunk - z.avail_in;
            if (ended_before) padding += consumed;
            // zlib always takes input while it has room to write; a call that
            // took nothing would only repeat itself.
            if (consumed == 0 && gzip == Gzip::member) {
                gzip = Gzip::broken;
                return;
            }
            in.remove_prefix(consumed);
        }
    }

    Findings finish() {
        Findings f;
        const bool gzip_done = gzip == Gzip::between_members || gzip == Gzip::zero_padding;
        f.readable = gzip_done && reader.finish() == tar_reader::Status::complete;
        if (f.readable) {
            f.problems = rules.problems();
            f.ships_made_mark = ships_made_mark;
            contents.finish();
            f.contents = std::move(contents);
        }
        return f;
    }

    z_stream z{};
    bool initialised = false;
    Gzip gzip = Gzip::member;
    std::uint64_t padding = 0;
    std::array<Bytef, 64 * 1024> out{};
    Rules rules;
    Contents contents;
    bool ships_made_mark = false;
    tar_reader::Reader reader;
};

Inspection::Inspection() : state_(std::make_unique<State>()) {}
Inspection::~Inspection() = default;

void Inspection::feed(std::string_view piece) { state_->feed(piece); }

Findings Inspection::finish() { return state_->finish(); }

bool Inspection::unreadable() const { return state_->gzip == State::Gzip::broken || state_->reader.broken(); }

std::uint64_t Inspection::padding() const { return state_->padding; }

bool is_unsafe_archive_path(std::string_view path) {
    if (path.empty()) return false;
    if (path.find('\0') != std::string_view::npos) return true;
    if (path.front() == '/' || path.front() == '~') return true;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        const auto piece = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (piece == "..") return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

Findings inspect(std::string_view tgz) {
    Inspection inspection;
    inspection.feed(tgz);
    return inspection.finish();
}

void assert_safe(const Findings& findings, const std::filesystem::path& archive) {
    if (!findings.readable) throw Error(fmt::format("cannot inspect tarball {}", archive.string()));
    if (findings.problems.empty()) return;
    throw Error(fmt::format("refusing to install unsafe tarball (path traversal / escaping link):\n  {}",
                            text::join(findings.problems, "\n  ")));
}

void assert_safe_archive(const std::filesystem::path& archive) {
    Inspection inspection;
    try {
        fs::read_in_pieces(archive, [&](std::string_view piece) { inspection.feed(piece); });
    } catch (const Error&) {
        throw Error(fmt::format("cannot inspect tarball {}", archive.string()));
    }
    assert_safe(inspection.finish(), archive);
}

}  // namespace vorl_duvu::core::archive_safety
