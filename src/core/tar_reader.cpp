#include "core/tar_reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

namespace vorl_duvu::core::tar_reader {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::uint64_t kMaxSize = std::numeric_limits<std::int64_t>::max();  // tar's off_t

// Header fields: offset and width.
struct Field {
    std::size_t at, width;
};
constexpr Field kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12}, kMtime{136, 12},
    kChecksum{148, 8}, kLink{157, 100}, kMagic{257, 6}, kPrefix{345, 155};
constexpr std::size_t kType = 156;
// The old GNU sparse header: whether extension blocks of the sparse map
// follow the header, and where each of those blocks says whether another one
// follows.
constexpr std::size_t kSparseExtended = 482, kSparseMapExtended = 504;

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A numeric header field as tar reads it: optional leading spaces, then octal
// digits ended by a NUL, a space or the field's end, or a base-256 number
// (first byte 0x80, or 0xff for a negative one). An all-NUL field is 0.
// Base-64 and anything else tar would complain about is refused. Negative
// numbers are accepted only when `negative_ok`; values above what tar's off_t
// holds are refused.
std::optional<std::uint64_t> number(const unsigned char* block, Field f, bool octal_only = false,
                                    bool negative_ok = false) {
    const unsigned char* p = block + f.at;
    const unsigned char* const end = p + f.width;
    // A NUL in front is what some old tars leave when the field before
    // overflowed; tar skips it.
    if (*p == 0) ++p;
    while (p != end && is_space(*p)) ++p;
    if (p == end) return std::nullopt;
    std::uint64_t value = 0;
    if (*p >= '0' && *p <= '7') {
        for (; p != end && *p >= '0' && *p <= '7'; ++p) {
            if (value > (kMaxSize >> 3)) return std::nullopt;
            value = (value << 3) | std::uint64_t(*p - '0');
        }
        if (p != end && *p != 0 && !is_space(*p)) return std::nullopt;
        return value;
    }
    if (octal_only) return std::nullopt;
    if (*p == 0x80 || *p == 0xff) {
        const bool negative = *p == 0xff;
        if (negative && !negative_ok) return std::nullopt;
        if (negative) return 0;  // a time before 1970: valid, its value unused
        value = *p++ & 0x3f;
        for (; p != end; ++p) {
            if (value > (kMaxSize >> 8)) return std::nullopt;
            value = (value << 8) | *p;
        }
        return value;
    }
    // An empty field (NUL right away) reads as 0; anything else is not a number.
    if (*p == 0) return 0;
    return std::nullopt;
}

// The checksum counts every byte of the header with its own field read as
// spaces; tar accepts the sum of the bytes read as unsigned or as signed.
// Summed as two runs around the field, with no test per byte: a header
// of each of thousands of members. A byte read as signed is 256 less than
// read as unsigned when its high bit is set.
bool checksum_holds(const unsigned char* block) {
    const auto recorded = number(block, kChecksum, true);
    if (!recorded) return false;
    // 512 bytes of at most 255 each: 32 bits hold the sums.
    std::uint32_t bytes = ' ' * static_cast<std::uint32_t>(kChecksum.width);
    std::uint32_t high = 0;
    const auto add = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            const std::uint32_t byte = block[i];
            bytes += byte;
            high += byte >> 7U;
        }
    };
    add(0, kChecksum.at);
    add(kChecksum.at + kChecksum.width, kBlock);
    const std::int64_t unsigned_sum = bytes;
    const std::int64_t signed_sum = unsigned_sum - 256 * std::int64_t{high};
    return std::int64_t(*recorded) == unsigned_sum || std::int64_t(*recorded) == signed_sum;
}

bool all_zero(const unsigned char* block) {
    return std::all_of(block, block + kBlock, [](unsigned char c) { return c == 0; });
}

// A text field up to its first NUL.
std::string text(const unsigned char* block, Field f) {
    const char* p = reinterpret_cast<const char*>(block + f.at);
    return std::string(p, ::strnlen(p, f.width));
}

std::string_view up_to_nul(std::string_view s) { return s.substr(0, std::min(s.find('\0'), s.size())); }

std::uint64_t padded(std::uint64_t size) { return size + (kBlock - size % kBlock) % kBlock; }

// Types whose members carry no data: tar ignores their size field in some of
// its modes and not in others (a symbolic link's "data" is skipped when
// listing but read as headers when extracting), so a size there is refused.
bool carries_no_data(char type) { return type >= '1' && type <= '6'; }

// One pax record "LEN KEY=VALUE\n" at the front of `rest`; false when it is
// malformed the way tar complains about. Trailing NULs end the records.
struct Record {
    std::string_view key, value;
};
enum class Parsed { record, end, malformed };

Parsed next_record(std::string_view& rest, Record& out) {
    if (rest.empty()) return Parsed::end;
    if (rest.front() == '\0')
        return rest.find_first_not_of('\0') == std::string_view::npos ? Parsed::end : Parsed::malformed;
    std::size_t digits = 0;
    std::uint64_t len = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
        if (len > rest.size()) return Parsed::malformed;
        len = len * 10 + std::uint64_t(rest[digits] - '0');
        ++digits;
    }
    if (digits == 0 || len > rest.size() || len < digits + 4) return Parsed::malformed;
    const std::string_view record = rest.substr(0, len);
    if (record[digits] != ' ' || record.back() != '\n') return Parsed::malformed;
    const std::string_view body = record.substr(digits + 1, len - digits - 2);
    const auto eq = body.find('=');
    if (eq == std::string_view::npos || eq == 0 || body.substr(0, eq).find('\0') != std::string_view::npos)
        return Parsed::malformed;
    out = {body.substr(0, eq), body.substr(eq + 1)};
    rest.remove_prefix(len);
    return Parsed::record;
}

// A decimal pax number as tar reads it: digits only, within off_t.
std::optional<std::uint64_t> decimal(std::string_view s) {
    s = up_to_nul(s);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9' || value > (kMaxSize - 9) / 10) return std::nullopt;
        value = value * 10 + std::uint64_t(c - '0');
    }
    return value;
}

// Owner ids as tar takes them (uid_t and gid_t): a larger one fails the
// extraction, and is refused here so that the install says the tarball
// cannot be read, as it did when tar listed it first.
constexpr std::uint64_t kMaxId = 0xffffffff;

bool valid_id(std::string_view s) {
    const auto id = decimal(s);
    return id && *id <= kMaxId;
}

// A pax time as tar takes it: an optional minus and whole seconds within
// time_t; tar ignores whatever follows them (a fraction, or anything else).
bool valid_time(std::string_view s) {
    s = up_to_nul(s);
    const bool negative = s.starts_with('-');
    if (negative) s.remove_prefix(1);
    const std::uint64_t limit = kMaxSize + (negative ? 1 : 0);
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; digits < s.size() && s[digits] >= '0' && s[digits] <= '9'; ++digits) {
        const auto d = std::uint64_t(s[digits] - '0');
        if (value > (limit - d) / 10) return false;
        value = value * 10 + d;
    }
    return digits > 0;
}

}  // namespace

Reader::Reader(OnMember on_member, OnData on_data) : on_member_(std::move(on_member)), on_data_(std::move(on_data)) {}

void Reader::feed(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    while (n > 0) {
        if (phase_ == Phase::broken || phase_ == Phase::end) return;
        if (phase_ == Phase::data) {
            const std::size_t step = std::size_t(std::min<std::uint64_t>(skip_, n));
            const std::size_t own = std::size_t(std::min<std::uint64_t>(data_, step));
            if (own > 0 && on_data_) on_data_(std::string_view(reinterpret_cast<const char*>(p), own));
            data_ -= own;
            skip_ -= step;
            p += step;
            n -= step;
            if (skip_ == 0) phase_ = Phase::header;
            continue;
        }
        const std::size_t step = std::min(kBlock - filled_, n);
        std::memcpy(block_ + filled_, p, step);
        filled_ += step;
        p += step;
        n -= step;
        if (filled_ == kBlock) {
            filled_ = 0;
            take_block(block_);
        }
    }
}

Status Reader::finish() {
    // Tar stops quietly at the end of its input when that falls between
    // members, with or without the end-of-archive blocks.
    // An empty stream is no archive to tar.
    const bool at_boundary = filled_ == 0 && any_block_ &&
                             (phase_ == Phase::header || phase_ == Phase::after_zero_block);
    if (phase_ == Phase::end || at_boundary) return Status::complete;
    phase_ = Phase::broken;
    return Status::broken;
}

void Reader::take_block(const unsigned char* block) {
    any_block_ = true;
    switch (phase_) {
        case Phase::header: header(block); return;
        case Phase::after_zero_block:
            // Two zero blocks end the archive; tar reads nothing after them.
            // One followed by a header is something tars disagree on.
            phase_ = all_zero(block) ? Phase::end : Phase::broken;
            return;
        case Phase::extension: {
            const std::uint64_t left = extension_size_ - extension_bytes_.size();
            extension_bytes_.append(reinterpret_cast<const char*>(block),
                                    std::size_t(std::min<std::uint64_t>(left, kBlock)));
            if (extension_bytes_.size() == extension_size_) extension_done();
            return;
        }
        case Phase::sparse_map:
            if (block[kSparseMapExtended] == 0) skip_data(sparse_size_);
            return;
        case Phase::data:
        case Phase::end:
        case Phase::broken: return;
    }
}

void Reader::skip_data(std::uint64_t size) {
    data_ = size;
    skip_ = padded(size);
    phase_ = skip_ == 0 ? Phase::header : Phase::data;
}

void Reader::header(const unsigned char* block) {
    if (all_zero(block)) {
        phase_ = Phase::after_zero_block;
        return;
    }
    if (!checksum_holds(block)) {
        phase_ = Phase::broken;
        return;
    }
    const char type = static_cast<char>(block[kType]);
    const auto size = number(block, kSize);
    if (!size) {
        phase_ = Phase::broken;
        return;
    }
    Extension kind = Extension::none;
    switch (type) {
        case 'x':
            kind = pending_.pax ? Extension::none : Extension::pax;
            pending_.pax = true;
            break;
        case 'g': kind = Extension::global; break;
        case 'L':
            kind = pending_.long_name ? Extension::none : Extension::long_name;
            pending_.long_name = true;
            break;
        case 'K':
            kind = pending_.long_link ? Extension::none : Extension::long_link;
            pending_.long_link = true;
            break;
        default: member(block, type, *size); return;
    }
    // Two extended headers of one kind for one member: tars differ on which
    // one counts.
    if (kind == Extension::none || *size > kMaxExtensionBytes) {
        phase_ = Phase::broken;
        return;
    }
    extension_ = kind;
    extension_size_ = *size;
    extension_bytes_.clear();
    phase_ = Phase::extension;
    if (extension_size_ == 0) extension_done();
}

void Reader::member(const unsigned char* block, char type, std::uint64_t header_size) {
    const auto mode = number(block, kMode);
    const auto uid = number(block, kUid), gid = number(block, kGid);
    if (!mode || !number(block, kMtime, false, true) || !uid || !gid || *uid > kMaxId || *gid > kMaxId) {
        phase_ = Phase::broken;
        return;
    }
    // A GNU long name and a pax path for one member (or a long link and a pax
    // linkpath): GNU tar takes the pax record, other tars take whichever came
    // last. No tar writes both.
    if ((pending_.long_name && pending_.path) || (pending_.long_link && pending_.linkpath)) {
        phase_ = Phase::broken;
        return;
    }
    Member m;
    m.type = type;
    m.mode = *mode;
    m.size = pending_.size.value_or(header_size);
    m.sparse = pending_.sparse || type == 'S';
    if (pending_.sparse_name) {
        m.name = *pending_.sparse_name;
    } else if (pending_.path) {
        m.name = *pending_.path;
    } else if (pending_.long_name) {
        m.name = pending_.gnu_name;
    } else {
        // The prefix counts only in POSIX ustar headers ("ustar" and a NUL);
        // old GNU headers keep other fields there.
        const std::string prefix = std::memcmp(block + kMagic.at, "ustar\0", kMagic.width) == 0 ? text(block, kPrefix)
                                                                                                : std::string();
        m.name = prefix.empty() ? text(block, kName) : prefix + "/" + text(block, kName);
    }
    if (pending_.linkpath)
        m.link = *pending_.linkpath;
    else if (pending_.long_link)
        m.link = pending_.gnu_link;
    else
        m.link = text(block, kLink);
    pending_ = Pending{};

    // Tar makes a folder of a file whose name ends in "/" and then does not
    // skip its data when extracting, but does when listing.
    const bool folder_named = !m.name.empty() && m.name.back() == '/';
    if (m.size != 0 && (carries_no_data(type) || folder_named)) {
        phase_ = Phase::broken;
        return;
    }
    on_member_(m);
    if (type == 'S' && block[kSparseExtended] != 0) {
        sparse_size_ = m.size;
        phase_ = Phase::sparse_map;
        return;
    }
    skip_data(m.size);
}

void Reader::extension_done() {
    const Extension kind = extension_;
    extension_ = Extension::none;
    std::string bytes = std::move(extension_bytes_);
    extension_bytes_.clear();
    skip_data(0);
    switch (kind) {
        case Extension::long_name: pending_.gnu_name = std::string(up_to_nul(bytes)); return;
        case Extension::long_link: pending_.gnu_link = std::string(up_to_nul(bytes)); return;
        case Extension::pax:
        case Extension::global: break;
        case Extension::none: return;
    }
    std::string_view rest = bytes;
    Record r;
    for (;;) {
        const Parsed got = next_record(rest, r);
        if (got == Parsed::end) return;
        if (got == Parsed::malformed) {
            phase_ = Phase::broken;
            return;
        }
        // Values tar cannot take fail its extraction (and failed its listing).
        const bool bad_id = (r.key == "uid" || r.key == "gid") && !valid_id(r.value);
        const bool bad_time = (r.key == "mtime" || r.key == "atime" || r.key == "ctime") && !valid_time(r.value);
        if (bad_id || bad_time) {
            phase_ = Phase::broken;
            return;
        }
        const bool names_or_sizes = r.key == "path" || r.key == "linkpath" || r.key == "size";
        if (kind == Extension::global) {
            // Tar applies these to every member that follows; nothing a
            // package needs, and a second place for names to hide.
            if (names_or_sizes || r.key.starts_with("GNU.")) {
                phase_ = Phase::broken;
                return;
            }
            continue;
        }
        if (r.key == "path") {
            pending_.path = std::string(up_to_nul(r.value));
        } else if (r.key == "linkpath") {
            pending_.linkpath = std::string(up_to_nul(r.value));
        } else if (r.key == "size") {
            const auto size = decimal(r.value);
            if (!size) {
                phase_ = Phase::broken;
                return;
            }
            pending_.size = *size;
        } else if (r.key.starts_with("GNU.sparse.")) {
            pending_.sparse = true;
            // Tar names a sparse file after this record, whatever "path" says.
            if (r.key == "GNU.sparse.name") pending_.sparse_name = std::string(up_to_nul(r.value));
        } else if (r.key.starts_with("GNU.")) {
            // Multi-volume and incremental-dump records.
            phase_ = Phase::broken;
            return;
        }
    }
}

Status read(std::string_view tar, const Reader::OnMember& on_member) {
    Reader reader(on_member);
    reader.feed(tar);
    return reader.finish();
}

}  // namespace vorl_duvu::core::tar_reader
