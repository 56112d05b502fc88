#include "core/temporary_names.hpp"

#include "core/fs.hpp"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <random>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

// The program's temporary names: the one recogniser, and the process ids
// they carry.

namespace vorl_duvu::core::fs {

namespace {

constexpr std::string_view kHead = "zuvu-zuzi-";

constexpr std::string_view kPart = ".part";

bool all_digits(std::string_view text) {
    return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool six_alnum(std::string_view text) {
    if (text.size() != 6) return false;
    for (const char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// "{pid}-{rest}" where `rest` passes `tail_ok`: the pid.
template <typename TailOk>
std::optional<pid_t> pid_then(std::string_view text, TailOk tail_ok) {
    const auto dash = text.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9) return std::nullopt;
    const auto pid_text = text.substr(0, dash);
    if (!all_digits(pid_text) || pid_text.front() == '0' || !tail_ok(text.substr(dash + 1))) return std::nullopt;
    return static_cast<pid_t>(std::stol(std::string(pid_text)));
}

std::atomic<unsigned> temp_counter{0};

// This process's id, asked of the kernel once: every temporary's name
// carries it. A child a fork makes forgets it (its id is another) and asks
// again. Async-signal-safe where it is known; the handler asks the kernel
// otherwise.
std::atomic<pid_t> known_pid{0};

// When the system last started, in seconds since the epoch; 0 unknown.
long boot_time() {
    static const long at = [] {
        const auto stat = read_file_quietly("/proc/stat");
        if (!stat) return 0L;
        const auto pos = stat->find("\nbtime ");
        return pos == std::string::npos ? 0L : std::strtol(stat->c_str() + pos + 7, nullptr, 10);
    }();
    return at;
}

}  // namespace

// The process id one of the program's temporary names carries, none for
// any other name: the one recogniser of those names.
std::optional<pid_t> program_temporary_pid(std::string_view name) {
    const bool hidden = name.starts_with('.');
    if (hidden) name.remove_prefix(1);
    if (!name.starts_with(kHead)) return std::nullopt;
    name.remove_prefix(kHead.size());
    if (hidden && name.starts_with("stage-")) return pid_then(name.substr(6), six_alnum);  // a staging folder
    if (hidden && name.starts_with("gone-"))                                               // a removal's private folder
        return pid_then(name.substr(5), [](std::string_view pick) {
            return !pick.empty() && pick.size() <= 20 && pick.find_first_not_of("0123456789") == std::string_view::npos;
        });
    if (!name.ends_with(kPart)) return std::nullopt;
    name.remove_suffix(kPart.size());
    if (hidden)  // beside its final name
        return pid_then(name, [](std::string_view counter) {
            if (counter.starts_with('m')) counter.remove_prefix(1);
            return all_digits(counter);
        });
    // An archive in the temporary folder.
    for (const std::string_view kind : {"clone-", "archive-"})
        if (name.starts_with(kind)) return pid_then(name.substr(kind.size()), six_alnum);
    return std::nullopt;
}

pid_t own_pid() noexcept {
    if (const pid_t pid = known_pid.load(std::memory_order_relaxed); pid != 0) return pid;
    return ::getpid();
}

namespace {

pid_t remembered_pid() {
    if (const pid_t pid = known_pid.load(std::memory_order_relaxed); pid != 0) return pid;
    static std::once_flag forgotten_in_children;
    std::call_once(forgotten_in_children,
                   [] { ::pthread_atfork(nullptr, nullptr, [] { known_pid.store(0, std::memory_order_relaxed); }); });
    const pid_t pid = ::getpid();
    known_pid.store(pid, std::memory_order_relaxed);
    return pid;
}

}  // namespace

// Whether the writer named by the process id `pid` in a temporary's name
// still runs, for the entry `st`. This process counts as running.
bool writer_may_run(pid_t pid, const struct stat& st) {
    if (pid == remembered_pid()) return true;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    // That id after a restart belongs to another process.
    const long booted = boot_time();
    return booted == 0 || st.st_ctim.tv_sec >= booted;
}

// Whether `name` is the private folder of a removal (`remove_proved`).
bool is_gone_folder(std::string_view name) {
    return name.starts_with(".zuvu-zuzi-gone-") && program_temporary_pid(name).has_value();
}

bool is_program_temporary(std::string_view name) { return program_temporary_pid(name).has_value(); }

std::optional<std::string_view> temporary_copy_target(std::string_view name) {
    constexpr std::string_view kTmp = ".tmp-";
    if (name.size() < 1 + 1 + kTmp.size() + 6 || !name.starts_with('.')) return std::nullopt;
    const std::string_view tail = name.substr(name.size() - kTmp.size() - 6);
    if (!tail.starts_with(kTmp) || !six_alnum(tail.substr(kTmp.size()))) return std::nullopt;
    return name.substr(1, name.size() - 1 - tail.size());
}

bool is_temporary_copy_of(std::string_view name, std::string_view file) {
    return !file.empty() && temporary_copy_target(name) == file;
}

std::string next_temporary_name() {
    return ".zuvu-zuzi-" + std::to_string(remembered_pid()) + "-" + std::to_string(++temp_counter) + ".part";
}

std::string random_name(std::string_view head, std::string_view tail) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 pick(std::random_device{}());
    std::string name(head);
    for (int i = 0; i < 6; ++i) name += kChars[pick() % (sizeof kChars - 1)];
    name += tail;
    return name;
}

std::optional<std::string> random_token() {
    unsigned char raw[kTokenDigits / 2];
    if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char c : raw) {
        token += kHex[c >> 4];
        token += kHex[c & 0xf];
    }
    return token;
}

bool is_random_token(std::string_view text) {
    return text.size() == kTokenDigits && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace vorl_duvu::core::fs
