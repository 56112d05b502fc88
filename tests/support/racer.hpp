#pragma once
// A second user racing the program: a forked child that drops to uid and
// gid 65534, as setpriv would, and exchanges names in folders both may
// rename entries in. After a fork of a process with threads only what takes
// no lock is safe in the child (no malloc, no opendir): these use the
// system calls themselves.
//
//   const pid_t racer = test::fork_as_another_user([&] {
//       const int dir = ::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
//       if (dir < 0) ::_exit(3);
//       test::exchange_until_stopped(dir, dir, "victim", stop, wanted, 2);
//   });

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

namespace vorl_duvu::test {

// Forks; the child drops to uid and gid 65534 (exit status 2 when it
// cannot) and runs `body`, then ends. The parent gets the child's pid.
template <class Body>
pid_t fork_as_another_user(Body body) {
    const pid_t racer = ::fork();
    if (racer != 0) return racer;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
        ::_exit(2);
    body();
    ::_exit(0);
}

// The racer's loop: exchanges `held` of the open folder `held_dir` with
// each entry of the open folder `dir` whose name `wanted` takes, putting it
// back every `put_back_every` rounds (the next exchange then finds it at
// its name), until `stop` is written or 30 seconds pass; then ends the
// child.
template <class Wanted>
[[noreturn]] void exchange_until_stopped(int dir, int held_dir, const char* held, int stop, Wanted wanted,
                                         unsigned put_back_every) {
    ::fcntl(stop, F_SETFL, O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char byte = 0;
    for (unsigned round = 0; ::read(stop, &byte, 1) < 0 && std::chrono::steady_clock::now() < deadline; ++round) {
        ::lseek(dir, 0, SEEK_SET);
        alignas(8) char buf[8192];
        for (long n; (n = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0;) {
            for (long at = 0; at < n;) {
                const auto* e = reinterpret_cast<const dirent64*>(buf + at);
                at += e->d_reclen;
                if (!wanted(std::string_view(e->d_name))) continue;
                ::renameat2(held_dir, held, dir, e->d_name, RENAME_EXCHANGE);
                if (round % put_back_every == put_back_every - 1)
                    ::renameat2(held_dir, held, dir, e->d_name, RENAME_EXCHANGE);
            }
        }
    }
    ::_exit(0);
}

}  // namespace vorl_duvu::test
