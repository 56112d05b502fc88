#include "commands/pkg/install/module_facts.hpp"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/durable.hpp"
#include "core/file_systems.hpp"
#include "core/fs.hpp"
#include "core/json_form.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pkg::install {

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

std::int64_t nanoseconds(const struct timespec& t) { return std::int64_t{t.tv_sec} * kSecond + t.tv_nsec; }

std::string device_name(dev_t dev) { return fmt::format("{}:{}", major(dev), minor(dev)); }

// What the record keeps of a file: everything but its path and digest
// moves with any change to it. Its five numbers, each followed by a blank,
// written into `buf` by to_chars, as "{}" and "{:o}" would: a heal compares
// those of a line per file of trees of thousands.
using FactsText = char[24 * 5];
std::string_view write_facts(FactsText& buf, const struct stat& st) {
    char* at = buf;
    const auto number = [&](auto value, int base) {
        at = std::to_chars(at, buf + sizeof buf, value, base).ptr;
        *at++ = ' ';
    };
    number(static_cast<std::uint64_t>(st.st_ino), 10);
    number(static_cast<std::int64_t>(st.st_size), 10);
    number(nanoseconds(st.st_mtim), 10);
    number(nanoseconds(st.st_ctim), 10);
    number(static_cast<std::uint32_t>(st.st_mode), 8);
    return std::string_view(buf, static_cast<std::size_t>(at - buf));
}

// Whether `facts` begins with `value` spelled in base `Base` as write_facts
// spells it (no sign but a minus, no leading zero), then a blank; `facts`
// is moved past them. Told without spelling `value`: a heal compares the
// numbers of a line for each file of trees of thousands.
template <unsigned Base, class Number>
bool spells(std::string_view& facts, Number value) {
    const auto blank = facts.find(' ');
    if (blank == std::string_view::npos) return false;
    std::string_view digits = facts.substr(0, blank);
    facts.remove_prefix(blank + 1);
    bool negative = false;
    if constexpr (std::is_signed_v<Number>) negative = value < 0;
    if (negative != digits.starts_with('-')) return false;
    if (negative) digits.remove_prefix(1);
    const auto magnitude = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                                    : static_cast<std::uint64_t>(value);
    if (digits.empty() || (digits.front() == '0' && digits.size() > 1)) return false;
    // More digits than 64 bits take without overflow: spelled, as rarely
    // as such a number comes.
    if (digits.size() > (Base == 10 ? 19U : 21U)) {
        char buf[24];
        const auto end = std::to_chars(buf, buf + sizeof buf, magnitude, Base).ptr;
        return digits == std::string_view(buf, static_cast<std::size_t>(end - buf));
    }
    std::uint64_t read = 0;
    for (const char c : digits) {
        const unsigned digit = static_cast<unsigned char>(c) - unsigned{'0'};
        if (digit >= Base) return false;
        read = read * Base + digit;
    }
    return read == magnitude;
}

// Whether `facts`, the numbers of a kept line each followed by a blank,
// are those write_facts writes of `st`.
bool shows(std::string_view facts, const struct stat& st) {
    return spells<10>(facts, static_cast<std::uint64_t>(st.st_ino)) &&
           spells<10>(facts, static_cast<std::int64_t>(st.st_size)) && spells<10>(facts, nanoseconds(st.st_mtim)) &&
           spells<10>(facts, nanoseconds(st.st_ctim)) && spells<8>(facts, static_cast<std::uint32_t>(st.st_mode)) &&
           facts.empty();
}

// Made once, in place, at its size: one allocation for each of thousands.
std::string line_of(const struct stat& st, std::string_view digest, std::string_view path) {
    FactsText buf;
    const std::string_view facts = write_facts(buf, st);
    std::string out;
    out.reserve(facts.size() + digest.size() + 1 + path.size());
    out.append(facts).append(digest).append(1, ' ').append(path);
    return out;
}

// The digest and path of a kept line: its sixth field and what follows.
std::optional<std::pair<std::string_view, std::string_view>> digest_and_path(std::string_view line) {
    for (int field = 0; field < 5; ++field) {
        const auto blank = line.find(' ');
        if (blank == std::string_view::npos) return std::nullopt;
        line.remove_prefix(blank + 1);
    }
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    return std::pair{line.substr(0, blank), line.substr(blank + 1)};
}

// How long after a change the clock that stamps change times may still
// show the same time: two of its ticks, and never under 10 ms.
std::int64_t clock_granule() {
    static const std::int64_t granule = [] {
        struct timespec tick {};
        std::int64_t g = 10'000'000;
        if (::clock_getres(CLOCK_REALTIME_COARSE, &tick) == 0) g = std::max(g, 2 * nanoseconds(tick));
        return g;
    }();
    return granule;
}

std::int64_t now_ns() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

// Never more at once: a folder's worth of descriptors, fewer where the
// limit on descriptors leaves less room.
std::size_t most_recent() {
    static const std::size_t most = core::durable::files_at_once(256);
    return most;
}

}  // namespace

ModuleFacts::ModuleFacts(const struct stat& root, const Json* recorded) : device_(root.st_dev), started_(now_ns()) {
    believed_ = core::fs::keeps_change_facts(device_) && core::fs::keeps_owners_and_modes(device_);
    if (!recorded || !recorded->is_object()) return;
    const Json* files = core::json::read::member(recorded, "files");
    const auto device = core::json::read::text(recorded, "device");
    if (!files) return;
    // As the state file was read, the lines are its text, viewed in place.
    const auto kept = core::json::kept_strings(*files);
    if (!kept && !files->is_array()) return;
    recorded_count_ = kept ? kept->size() : files->size();
    expect(recorded_count_);
    if (!believed_ || device != device_name(device_)) return;
    recorded_.reserve(recorded_count_);
    const auto recall = [&](std::string_view line) {
        if (const auto parsed = digest_and_path(line)) recorded_.push_back({line, parsed->first, parsed->second});
    };
    if (kept)
        for (const auto line : *kept) recall(line);
    else
        for (const auto& line : *files)
            if (line.is_string()) recall(line.get_ref<const std::string&>());
    // By path; of two lines for one path, the first stands. The lines of
    // a tree whose names sort as its paths do are in that order already.
    const auto by_path = [](const Fact& a, const Fact& b) { return a.path < b.path; };
    const auto out_of_order = [](const Fact& a, const Fact& b) { return !(a.path < b.path); };
    if (std::adjacent_find(recorded_.begin(), recorded_.end(), out_of_order) == recorded_.end()) return;
    std::stable_sort(recorded_.begin(), recorded_.end(), by_path);
    recorded_.erase(
        std::unique(recorded_.begin(), recorded_.end(), [](const Fact& a, const Fact& b) { return a.path == b.path; }),
        recorded_.end());
}

const ModuleFacts::Fact* ModuleFacts::recalled(std::string_view path) const {
    if (next_ < recorded_.size() && recorded_[next_].path == path) return &recorded_[next_++];
    const auto found = std::lower_bound(recorded_.begin(), recorded_.end(), path,
                                        [](const Fact& f, std::string_view p) { return f.path < p; });
    if (found == recorded_.end() || found->path != path) return nullptr;
    next_ = static_cast<std::size_t>(found - recorded_.begin()) + 1;
    return &*found;
}

std::int64_t ModuleFacts::settled_before(std::int64_t now, const struct stat& st) {
    // A change read `now` shows a change time no earlier than a granule
    // before it; where a file system keeps whole seconds, all of the second
    // that falls in.
    const std::int64_t before = now - clock_granule();
    const bool whole_seconds = st.st_ctim.tv_nsec == 0 && st.st_mtim.tv_nsec == 0;
    return whole_seconds ? before / kSecond * kSecond : before;
}

bool ModuleFacts::settled(const struct stat& st) const {
    const std::int64_t before = settled_before(started_, st);
    const std::int64_t changed = nanoseconds(st.st_ctim);
    return changed > 0 && changed < before && nanoseconds(st.st_mtim) < before;
}

const ModuleFacts::Fact* ModuleFacts::unchanged(const std::string& path, const struct stat& st) const {
    if (!S_ISREG(st.st_mode) || st.st_dev != device_ || st.st_ino == 0 || !settled(st)) return nullptr;
    const Fact* found = recalled(path);
    if (!found) return nullptr;
    // The line found holds its facts, then its digest and the path it was
    // found by: the facts alone are compared.
    const auto facts = static_cast<std::size_t>(found->digest.data() - found->line.data());
    return shows(found->line.substr(0, facts), st) ? found : nullptr;
}

void ModuleFacts::keep(std::string line, const std::string& path) {
    const Fact* found = recalled(path);
    if (!found || found->line != line) moved_ = true;
    lines_.push_back({{}, std::move(line)});
}

void ModuleFacts::note(const std::string& path, const struct stat& st, std::string_view digest, int folder,
                       const std::string& name, bool read, core::fs::Fd* held) {
    if (!believed_ || !S_ISREG(st.st_mode) || st.st_dev != device_ || st.st_ino == 0) return;
    // A name the record could not spell back is read each time.
    if (!core::text::is_valid_utf8(path)) return;
    std::string line = line_of(st, digest, path);
    if (settled(st)) return keep(std::move(line), path);
    if (recent_.size() >= most_recent()) return;
    if (held && held->valid()) {
        recent_.push_back({std::move(*held), std::move(line), std::string(digest), path, st, read});
        return;
    }
    // Held by what stands now: whatever another puts at the name later is
    // not what is settled.
    const int how = read ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_PATH;
    core::fs::Fd file(::openat(folder, name.c_str(), how | O_NOFOLLOW | O_CLOEXEC));
    struct stat now {};
    if (!file.valid() || ::fstat(file.get(), &now) != 0 || line_of(now, digest, path) != line) return;
    recent_.push_back({std::move(file), std::move(line), std::string(digest), path, st, read});
}

void ModuleFacts::settle(const std::function<std::string(int file)>& digest_of) {
    for (auto& r : recent_) {
        const std::int64_t last = std::max(nanoseconds(r.st.st_ctim), nanoseconds(r.st.st_mtim));
        const std::int64_t wait = last - settled_before(now_ns(), r.st) + 1;
        // Whole seconds are not waited for: the file is read at the next
        // judgement instead.
        if (wait > clock_granule()) continue;
        if (wait > 0) {
            const struct timespec pause { 0, static_cast<long>(wait) };
            ::nanosleep(&pause, nullptr);
        }
        struct stat now {};
        if (::fstat(r.file.get(), &now) != 0 || line_of(now, r.digest, r.path) != r.line) continue;
        if (r.read) {
            if (::lseek(r.file.get(), 0, SEEK_SET) != 0 || digest_of(r.file.get()) != r.digest) continue;
            if (::fstat(r.file.get(), &now) != 0 || line_of(now, r.digest, r.path) != r.line) continue;
        }
        keep(std::move(r.line), r.path);
    }
    recent_.clear();
}

std::optional<Json> ModuleFacts::take() {
    if (!believed_) return std::nullopt;
    Json facts = Json::object();
    facts["device"] = device_name(device_);
    Json files = Json::array();
    auto& out = files.get_ref<Json::array_t&>();
    out.reserve(lines_.size());
    for (auto& line : lines_) out.emplace_back(line.made.empty() ? std::string(line.kept) : std::move(line.made));
    lines_.clear();
    facts["files"] = std::move(files);
    return facts;
}

bool ModuleFacts::moved() const { return believed_ && (moved_ || lines_.size() != recorded_count_); }

}  // namespace vorl_duvu::commands::pkg::install
