#include "core/temporary_removal.hpp"

#include "core/file_systems.hpp"
#include "core/interrupted.hpp"
#include "core/process.hpp"
#include "core/temporary_names.hpp"
#include "core/temporary_proof.hpp"
#include "core/test_hooks.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Removals of what the program made, by proof through a private folder
// (".zuvu-zuzi-gone-{pid}-{n}"), one by one or in batches; folders emptied
// through their descriptor; and the removal when SIGINT or SIGTERM ends the
// program, with the holding back of those signals it needs.

namespace vorl_duvu::core::fs {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool name_holds(int folder, const char* name, const struct stat& st) {
    struct stat named {};
    return ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, st);
}

FileId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// `remove_proved` where no private folder can be made beside the entry (a
// full or read-only disk) or the entry cannot be moved into one: the name
// judged as it stands, then removed.
int remove_if_named(int dir, const char* name, FileId what, int held) noexcept {
    struct stat named {};
    if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!holds_made(dir, name, named, what, held)) return ESTALE;
    return ::unlinkat(dir, name, S_ISDIR(named.st_mode) ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

// Makes the folder `name` in `parent` (mode 0700) and opens it as `dir`
// (`st` its status). Whoever may rename entries in `parent` can put
// another folder at the name between the mkdir and the open (one of the
// user's, which only its owner could make): what was opened is taken for
// the one made only when it is a folder of this user's that nothing has
// changed since it was made (where the file system keeps birth times, its
// status last changed when it was born: a rename changes it), made
// private (a folder given group or other bits by a file system without
// them keeps them) and then empty. 0 or errno (EEXIST: the name was
// taken, or holds what this call did not make, which is left alone; what
// the file system answered or EPERM where it shows the folder made as
// another's, or keeps bits it was told to take: the folder is then gone).
// Async-signal-safe.
int make_own_folder(int parent, const char* name, Fd& dir, struct stat& st) noexcept {
    if (::mkdirat(parent, name, 0700) != 0) return errno;
    if (test_switch("folder-exchange")) ::renameat2(parent, name, parent, "exchanged", RENAME_EXCHANGE);
    dir = Fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid() || ::fstat(dir.get(), &st) != 0) {
        // Nothing says what the name holds now; only an empty folder can go,
        // which is what was made.
        const int err = errno;
        dir = Fd();
        ::unlinkat(parent, name, AT_REMOVEDIR);
        return err;
    }
    // Born and last changed within a few clock ticks (a label or an
    // inherited ACL may be set a tick after the birth).
    struct statx born {};
    constexpr long long kMoment = 50'000'000;
    const auto ns = [](const statx_timestamp& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; };
    const bool changed = ::statx(dir.get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME,
                                 &born) == 0 &&
                         (born.stx_mask & STATX_BTIME) != 0 && ns(born.stx_ctime) - ns(born.stx_btime) > kMoment;
    if (changed) {
        dir = Fd();
        return EEXIST;
    }
    // Not changed since its birth, yet shown as another's or with bits it
    // cannot lose: a view that shows every file so (a driver mapping owners
    // or modes). The folder made is taken back while it is the one opened
    // and empty, and the answer is what the file system showed, never a
    // taken name (which would have the caller make another, and another).
    int shown = 0;
    if (st.st_uid != ::geteuid()) {
        shown = EPERM;
    } else if ((st.st_mode & 077) != 0) {
        shown = set_new_file_mode(dir.get(), 0700);
    }
    if (shown != 0) {
        if (folder_is_empty(dir.get())) remove_if_named(parent, name, id_of(st), dir.get());
        dir = Fd();
        return shown;
    }
    if (!folder_is_empty(dir.get())) {
        dir = Fd();
        return EEXIST;
    }
    return 0;
}

namespace {

// The temporaries being made and not yet registered for removal, in every
// thread; and whether the signal handler has begun, after which none is
// made. A signal from outside goes to any thread that does not hold it
// back, so a thread holding it back while it makes a temporary is not
// enough: the handler, wherever it runs, waits for these to be registered.
std::atomic<int> being_made{0};
std::atomic<bool> ending{false};

void install_removal_handlers();

// What this thread holds back: the `SignalsHeld` alive in it, the
// `TemporaryBatch` scopes around it, and the window a batch keeps the
// signals held in between the temporaries it makes (opened at the first,
// with the mask to give back when it closes).
struct HeldHere {
    int depth = 0;
    int batches = 0;
    bool window = false;
    sigset_t before{};
    long long opened = 0;
};
thread_local HeldHere held_here;

// How long a batch keeps the signals held before a creation lets a waiting
// one through: the longest a signal waits, beside the file being written.
constexpr long long kBatchWindowNs = 20'000'000;

long long coarse_now_ns() noexcept {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

void hold_signals(sigset_t& before) noexcept {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGINT);
    ::sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, &before);
}

// Gives back the mask a batch's window held, once nothing of this thread
// is between its creation and its registration: a signal that waited is
// delivered here and finds every temporary registered.
void close_window(HeldHere& here) noexcept {
    if (!here.window || here.depth != 0) return;
    here.window = false;
    ::pthread_sigmask(SIG_SETMASK, &here.before, nullptr);
}

}  // namespace

// Counted in `being_made` while it lives: between a temporary's creation
// and its registration for removal. Inside a `TemporaryBatch` the batch's
// window holds the signals instead, opened once and kept open across its
// temporaries, closed and opened again only once it is `kBatchWindowNs`
// old; one inside another (a removal inside a failed creation) finds them
// held already.
SignalsHeld::SignalsHeld() noexcept {
    // The handlers first: another thread may take a signal before this
    // temporary is registered, and without them it would end the
    // process at once, leaving the temporary behind.
    install_removal_handlers();
    HeldHere& here = held_here;
    if (here.depth == 0) {
        if (here.batches == 0) {
            hold_signals(old_);
            own_ = true;
        } else {
            if (here.window && coarse_now_ns() - here.opened >= kBatchWindowNs) close_window(here);
            if (!here.window) {
                hold_signals(here.before);
                here.window = true;
                here.opened = coarse_now_ns();
            }
        }
    }
    ++here.depth;
    being_made.fetch_add(1);
    // The handler has begun in another thread and will not wait for
    // this one: nothing more is made, and the process ends with it.
    if (ending.load()) {
        being_made.fetch_sub(1);
        for (;;) ::pause();
    }
}

SignalsHeld::~SignalsHeld() {
    being_made.fetch_sub(1);
    HeldHere& here = held_here;
    --here.depth;
    if (own_) ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    // A batch that ended while this one lived left its window to it.
    if (here.batches == 0) close_window(here);
}

TemporaryBatch::TemporaryBatch() noexcept { ++held_here.batches; }

TemporaryBatch::~TemporaryBatch() {
    HeldHere& here = held_here;
    if (--here.batches == 0) close_window(here);
}

namespace {

// The private folder of `remove_proved`: ".zuvu-zuzi-gone-{pid}-{pick}",
// a name no one can guess, whose process id lets a later run's sweep take
// it once this process is gone (see `gone_folder_abandoned`).
// Async-signal-safe.
void gone_folder_name(char* out, std::size_t size, unsigned long pick) noexcept {
    char head[48];
    numbered_name(head, sizeof head, ".zuvu-zuzi-gone-", static_cast<unsigned long>(own_pid()));
    const std::size_t at = std::strlen(head);
    if (at + 2 < sizeof head) {
        head[at] = '-';
        head[at + 1] = '\0';
    }
    numbered_name(out, size, head, pick);
}

// Whether a failure to make a private folder says only that its name was
// taken, before or after the mkdir (another exchanged a file, a link or a
// folder of theirs into it, or removed it): another name may do.
bool name_was_taken(int err) noexcept { return err == EEXIST || err == ENOTDIR || err == ELOOP || err == ENOENT; }

// The private folder of a removal beside the entries of `dir`, made and
// proved here under a name no one can guess (`aside`, with its identity in
// `made`). 0 or errno.
int make_removal_place(int dir, Fd& place, struct stat& made, char (&aside)[64]) noexcept {
    int err = EEXIST;
    for (int attempt = 0; name_was_taken(err) && attempt < 16; ++attempt) {
        unsigned long pick = 0;
        if (::getrandom(&pick, sizeof pick, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof pick)) {
            struct timespec now {};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            pick = static_cast<unsigned long>(now.tv_nsec) * 2654435761UL + static_cast<unsigned long>(own_pid());
        }
        gone_folder_name(aside, sizeof aside, pick);
        err = make_own_folder(dir, aside, place, made);
    }
    return err;
}

// What `remove_through` did.
struct Through {
    int err = 0;
    // The entry was moved into the private folder (else nothing changed,
    // and `err` is why).
    bool moved = false;
    // What was moved in could not be removed or go back to its name, and
    // stays whole in the private folder, which is no longer empty.
    bool stranded = false;
};

// The removal itself, through the private folder `place` beside `name` of
// `dir` (empty, as made or left by the last removal), `held` (when not -1)
// closed once the name is gone.
Through remove_through(int dir, const char* name, FileId what, int place, int& held) noexcept {
    const auto close_held = [&] {
        if (held >= 0) ::close(held);
        held = -1;
    };
    Through out;
    // Named in the private folder by the proof that it is what this removal
    // removes (`removal_proof`): a kill before its unlinkat, or an unlinkat
    // that fails, leaves it for the next sweep to finish. Not in the signal
    // handler (the proof needs the key, read under a lock): there it is
    // "entry", which no sweep takes.
    char inside[96] = "entry";
    if (!ending.load()) try {
            if (const auto proof = removal_proof(place, what.ino, true); proof && proof->size() < sizeof inside)
                std::memcpy(inside, proof->c_str(), proof->size() + 1);
        } catch (const std::exception&) {
        }
    if (test_switch("exchange-before-removal")) ::renameat2(dir, name, dir, "exchanged", RENAME_EXCHANGE);
    // Taken out of the shared name in one step, and judged where no one
    // else may rename it: a check of the name followed by a removal by name
    // removes whatever someone exchanged into it between the two. Never
    // over anything in the private folder: on a file system that keeps no
    // modes, another may have put something there.
    if (const int err = rename_noreplace(dir, name, place, inside)) {
        out.err = err;
        return out;
    }
    out.moved = true;
    signal_point("removal-moved");
    struct stat moved {};
    int err = 0;
    if (::fstatat(place, inside, &moved, AT_SYMLINK_NOFOLLOW) == 0 && holds_made(place, inside, moved, what, held)) {
        err = ::unlinkat(place, inside, S_ISDIR(moved.st_mode) ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
        // A folder that would not go (not empty after all) stays in the
        // private folder, whole.
        out.stranded = err != 0;
    } else {
        // Not what was meant: it goes back, or, should its name be taken
        // meanwhile, stays whole in the private folder.
        out.stranded = rename_noreplace(place, inside, dir, name) != 0;
        err = ESTALE;
    }
    signal_point("removal");
    // The entry's name is gone: a file still open there stays as a hidden
    // one on FUSE until it is closed, and would keep the folder below from
    // its rmdir for good.
    close_held();
    out.err = err;
    return out;
}

// Whether no one but this user (or root, who may do anything anyway) may
// rename the entries of the open folder `dir`: its owner is one of them,
// and it gives no group or others the right to write into it, or it is
// sticky (others may then rename only their own entries). Group bits also
// carry an access list's mask. Async-signal-safe.
bool only_owner_renames(int dir) noexcept {
    struct stat st {};
    if (::fstat(dir, &st) != 0) return false;
    const bool owner_is_us = st.st_uid == ::geteuid() || st.st_uid == 0;
    return owner_is_us && ((st.st_mode & S_ISVTX) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0);
}

// The entry judged at its name as it stands and removed there, when no
// private folder can take it (`why`), `held` (when not -1) closed after.
// Only in a folder where no one else may rename entries: elsewhere another
// may exchange something of the user's into the name between the judgement
// and the unlink, which would then remove that. The entry stays (a
// temporary for a later run's sweep, once this process is gone), and the
// answer is `why`, or EBUSY where that said nothing or only that a private
// folder's name was taken.
int remove_named_closing(int dir, const char* name, FileId what, int held, int why) noexcept {
    // Never ENOENT while the name stands (callers take that for gone), nor
    // what only said a private folder's name was taken.
    struct stat named {};
    int err = 0;
    if (only_owner_renames(dir))
        err = remove_if_named(dir, name, what, held);
    else if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0)
        err = errno;
    else if (!holds_made(dir, name, named, what, held))
        err = ESTALE;
    else
        err = why == 0 || name_was_taken(why) ? EBUSY : why;
    if (held >= 0) ::close(held);
    return err;
}

// `remove_proved`, closing `held` (when not -1) once the entry's name is
// gone and before its private folder is removed.
int remove_proved_closing(int dir, const char* name, FileId what, int held) noexcept {
    if (!is_one_entry(name)) {
        if (held >= 0) ::close(held);
        return EINVAL;
    }
    // A second private folder when the first was taken away before the
    // entry could go into it.
    int why = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A private folder beside the entry, made and proved here, under a
        // name no one can guess.
        Fd place;
        struct stat made {};
        char aside[64];
        if ((why = make_removal_place(dir, place, made, aside)) != 0) break;
        const Through done = remove_through(dir, name, what, place.get(), held);
        // An rmdir can only ever take an empty folder: this one, or at
        // worst an empty one put at its name in the last instant.
        remove_if_named(dir, aside, id_of(made), place.get());
        if (done.moved) return done.err;
        why = done.err;
        if (done.err != ENOENT) break;
        // Gone already only when its name says so too.
        struct stat named {};
        if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
            const int err = errno;
            if (held >= 0) ::close(held);
            return err;
        }
    }
    // No private folder to be had, or the entry would not go into one: the
    // name judged as it stands, then removed, where that is safe.
    return remove_named_closing(dir, name, what, held, why);
}

// `remove_held_folder`; `hold`: the signals are held back across the
// removal itself (the signal handler, which calls it without, has them held
// already), never across the emptying, which may take long.
int remove_held(int dir, const char* name, int folder, bool hold) noexcept {
    if (!is_one_entry(name)) return EINVAL;
    const int first_error = empty_folder(folder);
    struct stat held {};
    if (::fstat(folder, &held) != 0) return first_error != 0 ? first_error : errno;
    std::optional<SignalsHeld> signals;
    if (hold) signals.emplace();
    const int err = remove_proved_closing(dir, name, id_of(held), -1);
    return first_error != 0 ? first_error : err;
}

}  // namespace

// The private folders of a `RemovalBatch`, one per folder removed from,
// each made at the first removal there and registered for an rmdir on a
// signal: between two removals it is empty.
struct RemovalPlaces {
    struct Place {
        FileId folder;
        Fd dir;
        Fd place;
        FileId made;
        char name[64];
        RemovedOnSignal on_signal;
    };
    // Enough for the folders one pass removes from, far below any limit on
    // descriptors; the oldest goes to make room.
    static constexpr std::size_t kPlaces = 8;
    Place places[kPlaces];
    std::size_t next = 0;

    // Removed while it is the empty folder made, and forgotten.
    static void retire(Place& p) noexcept {
        if (!p.place.valid()) return;
        p.on_signal.keep();
        remove_if_named(p.dir.get(), p.name, p.made, p.place.get());
        p.place = Fd();
        p.dir = Fd();
    }

    // Given up without an rmdir: it holds what could not go back.
    static void abandon(Place& p) noexcept {
        p.on_signal.keep();
        p.place = Fd();
        p.dir = Fd();
    }

    // The place beside the entries of `dir`, made when there is none; null
    // when none can be (the caller then removes as `remove_proved` alone).
    Place* place_for(int dir) noexcept {
        struct stat st {};
        if (::fstat(dir, &st) != 0) return nullptr;
        for (auto& p : places)
            if (p.place.valid() && p.folder == id_of(st)) return &p;
        Place& p = places[next];
        Fd held(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
        // At the descriptor limit the oldest place makes room.
        if (!held.valid() && (errno == EMFILE || errno == ENFILE)) {
            retire(p);
            held = Fd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
        }
        if (!held.valid()) return nullptr;
        next = (next + 1) % kPlaces;
        retire(p);
        struct stat made {};
        if (make_removal_place(dir, p.place, made, p.name) != 0) return nullptr;
        p.on_signal = RemovedOnSignal(RemovedOnSignal::EmptyFolder{}, held.get(), p.name, id_of(made));
        if (!p.on_signal.registered()) {
            remove_if_named(dir, p.name, id_of(made), p.place.get());
            p.place = Fd();
            return nullptr;
        }
        p.folder = id_of(st);
        p.dir = std::move(held);
        p.made = id_of(made);
        return &p;
    }
};

namespace {

thread_local RemovalPlaces* removal_places = nullptr;

// The removal of `remove_proved`, through the batch's private folder of
// `dir` when a batch lives in this thread.
int remove_proved_here(int dir, const char* name, FileId what, int held) noexcept {
    RemovalPlaces* const batch = removal_places;
    RemovalPlaces::Place* const p = batch && is_one_entry(name) ? batch->place_for(dir) : nullptr;
    if (!p) return remove_proved_closing(dir, name, what, held);
    const Through done = remove_through(dir, name, what, p->place.get(), held);
    if (done.stranded) RemovalPlaces::abandon(*p);
    if (done.moved) return done.err;
    // Not moved into it. The place may be gone (taken by another), hold
    // something (EEXIST) or lie on another mount than the name (EXDEV): it
    // is given up, and this entry removed as a lone removal would. Else
    // the entry itself refused (a sticky folder, a mount point): judged
    // and removed as it stands, as a lone removal would.
    if (done.err != ENOENT && done.err != EEXIST && done.err != EXDEV)
        return remove_named_closing(dir, name, what, held, done.err);
    RemovalPlaces::retire(*p);
    return remove_proved_closing(dir, name, what, held);
}

}  // namespace

RemovalBatch::RemovalBatch() noexcept : outer_(removal_places) {
    // Without memory for its own places, removals inside it go one by one
    // (never through the places of a batch it is inside, which end later).
    places_ = new (std::nothrow) RemovalPlaces;
    removal_places = places_;
}

RemovalBatch::~RemovalBatch() {
    removal_places = outer_;
    if (!places_) return;
    {
        const SignalsHeld signals;
        for (auto& p : places_->places) RemovalPlaces::retire(p);
    }
    delete places_;
}

void RemovalBatch::end_places() noexcept {
    RemovalPlaces* const here = removal_places;
    if (!here) return;
    const SignalsHeld signals;
    for (auto& p : here->places) RemovalPlaces::retire(p);
}

// SIGINT and SIGTERM are held back across each removal, as across a
// temporary's creation: a signal between the entry's rename into the
// private folder and that folder's rmdir would leave the folder behind.
int remove_proved(int dir, const char* name, FileId what) noexcept {
    const SignalsHeld signals;
    return remove_proved_here(dir, name, what, -1);
}

int remove_proved(int dir, const char* name, FileId what, Fd& held) noexcept {
    const SignalsHeld signals;
    return remove_proved_here(dir, name, what, held.release());
}

int remove_held_folder(int dir, const char* name, int folder) noexcept { return remove_held(dir, name, folder, true); }

namespace {

// Entries of open folders removed when SIGINT or SIGTERM ends the program.
// A slot is claimed (free -> filling), filled, then published (ready); the
// handler reads only ready slots and calls only async-signal-safe
// functions. Every member starts as zero, so the table lies in memory no
// one touches until a temporary is registered: a start-up that makes none
// costs no page of it. When every slot is taken, an entry is left to the
// next run's sweep.
struct RemovalSlot {
    std::atomic<int> state;  // 0 free, 1 filling, 2 ready
    int dir;
    // A descriptor of a file inside, plus one (0: none), closed first: a
    // FUSE file system keeps an open file it is asked to remove as a hidden
    // one, which a tree removal would meet again and again.
    std::atomic<int> held;
    // The folder itself held open, plus one (0: none): emptied through it,
    // as whoever may write beside it may have put a folder of the user's
    // at its name, which a removal by name would empty instead.
    int folder;
    // Else a file, removed only while it is this one (see `remove_proved`);
    // with `rmdir_only`, an empty folder of this run's, taken by an rmdir
    // only while it is this one (a removal's private folder: should it
    // hold anything, it stays as it is).
    FileId file;
    bool rmdir_only;
    char name[NAME_MAX + 1];
};
RemovalSlot removal_slots[64];

void remove_and_reraise(int sig) {
    // Once: a second signal (another thread may take it while this one
    // removes) waits here for the first to end the process.
    if (ending.exchange(true))
        for (;;) ::pause();
    // A temporary another thread is making is registered first (a second
    // long, at most: a file system that hangs does not keep the process).
    for (int waited = 0; being_made.load() != 0 && waited < 100; ++waited) {
        struct timespec moment {
            0, 10'000'000
        };
        ::nanosleep(&moment, nullptr);
    }
    // A child writing into those entries is ended and reaped first, so it
    // writes nothing more into them while they are removed.
    if (const pid_t child = process::child_ended_on_signal(); child > 0) {
        ::kill(child, SIGKILL);
        retry_interrupted([&] { return ::waitpid(child, nullptr, 0); });
    }
    for (auto& slot : removal_slots) {
        if (slot.state.load() != 2) continue;
        if (const int held = slot.held.exchange(0); held > 0) ::close(held - 1);
        // A tree only through the folder held open, never by its name.
        if (slot.rmdir_only)
            remove_if_named(slot.dir, slot.name, slot.file);
        else if (slot.folder > 0)
            remove_held(slot.dir, slot.name, slot.folder - 1, false);
        else
            remove_proved_closing(slot.dir, slot.name, slot.file, -1);
    }
    // The process ends as the first signal would have ended it: held back
    // in this thread while the handler ran, it is let through now.
    ::signal(sig, SIG_DFL);
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
}

void install_removal_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const int sig : {SIGINT, SIGTERM}) {
            struct sigaction old {};
            if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
            struct sigaction act {};
            act.sa_handler = remove_and_reraise;
            // Both held back while the handler removes: a second signal must
            // not end the process halfway (the handler runs once; see there).
            ::sigemptyset(&act.sa_mask);
            ::sigaddset(&act.sa_mask, SIGINT);
            ::sigaddset(&act.sa_mask, SIGTERM);
            act.sa_flags = 0;
            ::sigaction(sig, &act, nullptr);
        }
    });
}

// The slot now naming the entry `name` of the open folder `dir`, or -1
// when all are taken.
int claim_slot(int dir, std::string_view name, FileId file, int held, int folder, bool rmdir_only = false) noexcept {
    if (name.empty() || name.size() > NAME_MAX) return -1;
    install_removal_handlers();
    for (int i = 0; i < static_cast<int>(std::size(removal_slots)); ++i) {
        int free = 0;
        if (!removal_slots[i].state.compare_exchange_strong(free, 1)) continue;
        removal_slots[i].dir = dir;
        removal_slots[i].file = file;
        removal_slots[i].held.store(held + 1);
        removal_slots[i].folder = folder + 1;
        removal_slots[i].rmdir_only = rmdir_only;
        std::memcpy(removal_slots[i].name, name.data(), name.size());
        removal_slots[i].name[name.size()] = '\0';
        removal_slots[i].state.store(2);
        return i;
    }
    return -1;
}

void keep_on_signal(int& slot) {
    if (slot >= 0) removal_slots[slot].state.store(0);
    slot = -1;
}

}  // namespace

RemovedOnSignal::RemovedOnSignal(int folder, std::string_view name, FileId file) noexcept
    : slot_(claim_slot(folder, name, file, -1, -1)) {}

RemovedOnSignal::RemovedOnSignal(int folder, std::string_view name, int held, int itself) noexcept
    : slot_(claim_slot(folder, name, {}, held, itself)) {}

RemovedOnSignal::RemovedOnSignal(EmptyFolder, int folder, std::string_view name, FileId made) noexcept
    : slot_(claim_slot(folder, name, made, -1, -1, true)) {}

RemovedOnSignal& RemovedOnSignal::operator=(RemovedOnSignal&& other) noexcept {
    if (this != &other) {
        keep();
        slot_ = other.slot_;
        other.slot_ = -1;
    }
    return *this;
}

void RemovedOnSignal::keep() noexcept { keep_on_signal(slot_); }

void RemovedOnSignal::forget_held() noexcept {
    if (slot_ >= 0) removal_slots[slot_].held.store(0);
}

}  // namespace vorl_duvu::core::fs
