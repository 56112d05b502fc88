// A file others could have put where the program looks (in place of a
// placed or a managed file, in the module folder, at the cached tarball's
// name, after a tarball there, as NUL padding or as gzip members) is read
// no further than what the program knows of the file it stands for: a
// sparse file of 16 GiB there costs a heal or an uninstall no more than an
// empty one, and the outcome is the same.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/installing.hpp"
#include "support/mounts.hpp"
#include "support/other_users.hpp"
#include "support/racer.hpp"
#include "support/saved_home.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr std::uint64_t kHuge = 16ull << 30;
// What a huge file may cost over an empty one: far below what reading
// 16 GiB takes.
constexpr auto kMore = std::chrono::seconds(2);

// A sparse file of `size` bytes at `path` (what stood there replaced);
// false where the file system refuses one that large.
bool sparse_file(const stdfs::path& path, std::uint64_t size) {
    std::error_code ec;
    stdfs::remove(path, ec);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool made = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    return made;
}

// The file at `path` grown to `size` bytes with NUL padding that takes no
// room (a smaller size leaves it as it is); false where the file system
// refuses.
bool padded_file(const stdfs::path& path, std::uint64_t size) {
    std::error_code ec;
    if (size <= stdfs::file_size(path, ec) || ec) return !ec;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool made = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    return made;
}

// The file at `path` followed by gzip members that inflate to `size` NUL
// bytes in all, each a few bytes of deflated zeros; false where it cannot
// be written.
bool zero_members(const stdfs::path& path, std::uint64_t size) {
    if (size == 0) return true;
    constexpr std::uint64_t kEach = 64ull << 20;
    const std::string zeros(1 << 20, '\0');
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    std::string member;
    char out[64 * 1024];
    for (std::uint64_t fed = 0; fed < kEach;) {
        fed += zeros.size();
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = static_cast<uInt>(zeros.size());
        int rc = Z_OK;
        do {
            z.next_out = reinterpret_cast<Bytef*>(out);
            z.avail_out = sizeof out;
            rc = deflate(&z, fed < kEach ? Z_NO_FLUSH : Z_FINISH);
            member.append(out, sizeof out - z.avail_out);
        } while (z.avail_out == 0 || (fed >= kEach && rc != Z_STREAM_END));
    }
    deflateEnd(&z);
    std::ofstream file(path, std::ios::binary | std::ios::app);
    for (std::uint64_t made = 0; made < size; made += kEach) file << member;
    return static_cast<bool>(file.flush());
}

// At `path`, a gzip-compressed tarball whose one member declares `size`
// bytes, all zeros, that inflate from a few bytes each (base-256 size:
// any size fits); false where it cannot be written.
bool member_of_zeros(const stdfs::path& path, std::uint64_t size) {
    char header[512] = {};
    std::snprintf(header, 100, "package/big.bin");
    std::snprintf(header + 100, 8, "0000644");
    header[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) header[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
    header[156] = '0';
    std::memcpy(header + 257, "ustar", 5);
    std::memcpy(header + 263, "00", 2);
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (const char c : header) sum += static_cast<unsigned char>(c);
    std::snprintf(header + 148, 8, "%06o", sum);
    gzFile out = gzopen(path.c_str(), "wb");
    if (!out) return false;
    const bool written = gzwrite(out, header, sizeof header) == static_cast<int>(sizeof header);
    if (gzclose(out) != Z_OK || !written) return false;
    return zero_members(path, size);
}

// The record of acme/tool as an earlier version wrote it: no sum of its
// module, so a heal or an uninstall goes by the cached tarball.
void as_earlier_record(Installing& t) {
    Json installed = t.installed();
    installed["acme/tool"].erase("module_digest");
    installed["acme/tool"].erase("module_bytes");
    installed["acme/tool"].erase("module_facts");
    t.cli.write_file(kInstalled, installed.dump(2));
}

// The cached tarball of acme/tool, wherever the prefix keeps it.
stdfs::path cached_tarball(const CliRunner& cli) {
    for (const auto& e : stdfs::recursive_directory_iterator(cli.home() / kPrefix / ".cache"))
        if (e.is_regular_file() && e.path().extension() == ".tgz") return e.path();
    return {};
}

TEST(PkgBoundedReads, AHugeFileInTheWayIsJudgedWithoutReadingIt) {
    struct Row {
        std::string name;
        // Puts the file of `size` bytes in the way; false when it cannot.
        std::function<bool(Installing&, std::uint64_t)> put;
        // What the verb must have done, whatever the file's size.
        std::function<void(const Installing&, const std::string& verb)> outcome;
    };
    const std::map<std::string, std::string> files = {
        {"package.json",
         R"({"name": "acme/tool", "version": "1.0.0", "install": {"place": [{"from": "files/*.txt", "to": "placed/"}]},
             "managed_files": [{"src": "hook.sh", "dest": "~/.hooks/tool.sh"}]})"},
        {"files/f1.txt", "one 1"},
        {"hook.sh", "hook"},
        {"skills/use-tool/SKILL.md", "use"}};
    const auto module = [](const Installing& t) { return t.cli.home() / kPrefix / "acme/tool"; };
    const auto in_module = [&](const Installing& t, const std::string& verb) {
        // Not the verified tree: installed again, or removed.
        EXPECT_FALSE(stdfs::exists(module(t) / "files/big.bin"));
        if (verb == "install") {
            EXPECT_EQ(t.cli.read_file("project/placed/f1.txt"), "one 1");
        }
    };
    const auto hook_there = [](const Installing& t, const std::string& verb) {
        if (verb == "install") {
            EXPECT_EQ(t.cli.read_file(std::string(kPrefix) + "/acme/tool/hook.sh"), "hook");
        }
    };
    // The skill's mirror for the second agent, copied again from the first
    // agent's where it differs, and removed with the package.
    const auto mirror_delivered = [](const Installing& t, const std::string& verb) {
        if (verb == "install") {
            EXPECT_EQ(t.cli.read_file(".codex/skills/use-tool/SKILL.md"), "use");
            EXPECT_FALSE(stdfs::exists(t.cli.home() / ".codex/skills/use-tool/big.bin"));
        } else {
            EXPECT_FALSE(stdfs::exists(t.cli.home() / ".codex/skills/use-tool"));
        }
    };
    // A skill folder holding more than its unit delivers is no copy of
    // ours to mirror: nothing of what was planted there reaches the mirror
    // (a file of no bytes stays within what the unit delivers, and is).
    const auto planted_not_mirrored = [](bool mirror_kept) {
        return [mirror_kept](const Installing& t, const std::string& verb) {
            const stdfs::path mirror = t.cli.home() / ".codex/skills/use-tool";
            if (verb == "install") {
                if (mirror_kept || stdfs::exists(mirror)) {
                    EXPECT_EQ(t.cli.read_file(".codex/skills/use-tool/SKILL.md"), "use");
                }
                EXPECT_TRUE(!stdfs::exists(mirror / "big.bin") || stdfs::file_size(mirror / "big.bin") == 0);
            } else {
                EXPECT_FALSE(stdfs::exists(mirror));
            }
        };
    };
    // A cached tarball that is no download of the user's: whatever it
    // declares, it is not unpacked, and the release is fetched again.
    const auto not_users_own_tarball = [](mode_t mode, uid_t owner) {
        return [mode, owner](Installing& t, std::uint64_t size) {
            as_earlier_record(t);
            const stdfs::path cache = cached_tarball(t.cli);
            EXPECT_TRUE(!cache.empty() && member_of_zeros(cache, size));
            EXPECT_EQ(::chmod(cache.c_str(), mode), 0);
            EXPECT_EQ(::chown(cache.c_str(), owner, owner), 0);
            return true;
        };
    };
    const std::vector<Row> rows = {
        {"in place of a placed file",
         [](Installing& t, std::uint64_t size) { return sparse_file(t.cli.home() / "project/placed/f1.txt", size); },
         [](const Installing& t, const std::string&) {
             // Not the program's placement: the user's, and it stays.
             EXPECT_TRUE(stdfs::exists(t.cli.home() / "project/placed/f1.txt"));
         }},
        {"in the module folder",
         [&](Installing& t, std::uint64_t size) { return sparse_file(module(t) / "files/big.bin", size); }, in_module},
        {"in the module folder, for a record that keeps no size of its sum",
         [&](Installing& t, std::uint64_t size) {
             Json installed = t.installed();
             installed["acme/tool"].erase("module_bytes");
             t.cli.write_file(kInstalled, installed.dump(2));
             return sparse_file(module(t) / "files/big.bin", size);
         },
         in_module},
        {"in the module folder, for a record an earlier version wrote with no cached tarball left",
         [&](Installing& t, std::uint64_t size) {
             as_earlier_record(t);
             stdfs::remove(cached_tarball(t.cli));
             return sparse_file(module(t) / "files/big.bin", size);
         },
         in_module},
        {"at the cached tarball's name, for a record an earlier version wrote",
         [](Installing& t, std::uint64_t size) {
             as_earlier_record(t);
             const stdfs::path cache = cached_tarball(t.cli);
             return !cache.empty() && sparse_file(cache, size);
         },
         hook_there},
        {"after the cached tarball, as padding, for a record an earlier version wrote",
         [](Installing& t, std::uint64_t size) {
             as_earlier_record(t);
             const stdfs::path cache = cached_tarball(t.cli);
             return !cache.empty() && padded_file(cache, size);
         },
         hook_there},
        {"after the cached tarball, as gzip members of zeros, for a record an earlier version wrote",
         [](Installing& t, std::uint64_t size) {
             as_earlier_record(t);
             const stdfs::path cache = cached_tarball(t.cli);
             return !cache.empty() && zero_members(cache, size);
         },
         hook_there},
        {"at a placed file's name an uninstall cut short had freed, before its undo",
         [](Installing& t, std::uint64_t size) {
             const auto killed = t.cli.run({"pkg", "uninstall", "acme/tool", "--json"},
                                           {.env = {{"ZUVU_TEST_CRASH_AT", "set-aside"}}});
             return killed.exit_code != 0 && !t.cli.exists("project/placed/f1.txt") &&
                    sparse_file(t.cli.home() / "project/placed/f1.txt", size);
         },
         [](const Installing& t, const std::string&) {
             // Put there after the removal: the user's, and it stays.
             EXPECT_TRUE(stdfs::exists(t.cli.home() / "project/placed/f1.txt"));
         }},
        {"in place of a managed file",
         [](Installing& t, std::uint64_t size) { return sparse_file(t.cli.home() / ".hooks/tool.sh", size); },
         [](const Installing& t, const std::string& verb) {
             // Drifted from the package's copy: the heal writes it again.
             if (verb == "install") {
                 EXPECT_EQ(t.cli.read_file(".hooks/tool.sh"), "hook");
             }
         }},
        {"beside the files of a delivered skill's mirror",
         [](Installing& t, std::uint64_t size) {
             return sparse_file(t.cli.home() / ".codex/skills/use-tool/big.bin", size);
         },
         mirror_delivered},
        {"beside the files of a delivered skill, its mirror in place",
         [](Installing& t, std::uint64_t size) {
             return sparse_file(t.cli.home() / ".claude/skills/use-tool/big.bin", size);
         },
         planted_not_mirrored(true)},
        {"beside the files of a delivered skill, its mirror gone",
         [](Installing& t, std::uint64_t size) {
             stdfs::remove_all(t.cli.home() / ".codex/skills/use-tool");
             return sparse_file(t.cli.home() / ".claude/skills/use-tool/big.bin", size);
         },
         planted_not_mirrored(false)},
        {"in a skill's mirror a heal cut short had moved in, before its undo",
         [](Installing& t, std::uint64_t size) {
             t.cli.write_file(".codex/skills/use-tool/SKILL.md", "drifted");
             const auto killed = t.cli.run({"pkg", "install", "--json"}, {.env = {{"ZUVU_TEST_CRASH_AT", "saved"}}});
             EXPECT_NE(killed.exit_code, 0) << killed.describe();
             EXPECT_EQ(t.cli.read_file(".codex/skills/use-tool/SKILL.md"), "use");
             return sparse_file(t.cli.home() / ".codex/skills/use-tool/big.bin", size);
         },
         mirror_delivered},
        {"at the cached tarball's name, another user's tarball of one member of zeros, for a record an earlier "
         "version wrote",
         not_users_own_tarball(0644, 65534), hook_there},
        {"at the cached tarball's name, the user's tarball of one member of zeros that others may write, for a "
         "record an earlier version wrote",
         not_users_own_tarball(0666, ::geteuid()), hook_there},
        {"in place of a placed file of a linked checkout that changed since",
         [&](Installing& t, std::uint64_t size) {
             for (const auto& [path, bytes] : files) t.cli.write_file("dev/tool/" + path, bytes);
             const auto linked = t.cli.run({"pkg", "link", "acme/tool", "--path", "dev/tool"});
             EXPECT_EQ(linked.exit_code, 0) << linked.describe();
             t.cli.write_file("dev/tool/files/f1.txt", "one 2");
             return sparse_file(t.cli.home() / "project/placed/f1.txt", size);
         },
         [](const Installing& t, const std::string&) {
             EXPECT_TRUE(stdfs::exists(t.cli.home() / "project/placed/f1.txt"));
         }},
    };
    const std::vector<Strings> verbs = {{"pkg", "install", "--json"}, {"pkg", "uninstall", "acme/tool", "--json"}};

    Installing t;
    t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", files)}));
    const auto installed = t.cli.run({"pkg", "install", "acme/tool", "--json"});
    ASSERT_EQ(installed.exit_code, 0) << installed.describe();
    ASSERT_EQ(t.cli.read_file("project/placed/f1.txt"), "one 1");
    const SavedHome before(t.cli, "installed");
    for (const auto& row : rows) {
        for (const auto& verb : verbs) {
            std::chrono::steady_clock::duration empty{};
            for (const std::uint64_t size : {std::uint64_t{0}, kHuge}) {
                SCOPED_TRACE(row.name + ", " + verb[1] + ", " + std::to_string(size) + " bytes");
                before.restore();
                if (!row.put(t, size)) GTEST_SKIP() << "the file system refuses a sparse file of 16 GiB";
                const auto start = std::chrono::steady_clock::now();
                const auto r = t.cli.run(verb);
                const auto took = std::chrono::steady_clock::now() - start;
                ASSERT_EQ(r.exit_code, 0) << r.describe();
                if (size == 0) empty = took;
                EXPECT_LT(took, empty + kMore) << r.describe();
                row.outcome(t, verb[1]);
                if (verb[1] == "uninstall") {
                    EXPECT_FALSE(stdfs::exists(module(t)));
                }
            }
        }
    }
}

// A record that keeps the sum of its module and not its size (an earlier
// version's) learns the size from the verified cached tarball at its first
// heal and keeps it: the next heal needs no tarball, cached or downloaded.
// A record others could write learns nothing.
TEST(PkgBoundedReads, TheSizeOfASumIsLearnedOnce) {
    Installing t;
    const Json release = t.publish("acme", "tool", "1.0.0", {{"files/f1.txt", "one 1"}});
    t.resolve_to(Json::array({release}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool", "--json"}).exit_code, 0);
    const Json bytes = t.installed()["acme/tool"]["module_bytes"];
    ASSERT_TRUE(bytes.is_number_unsigned()) << t.installed().dump(2);
    const auto downloads = [&] { return t.reg.requests_to(release["tarball"].get<std::string>()).size(); };
    const std::size_t installs = downloads();
    Json installed = t.installed();
    installed["acme/tool"].erase("module_bytes");
    t.cli.write_file(kInstalled, installed.dump(2));

    const auto healed = t.cli.run({"pkg", "install", "acme/tool", "--json"});
    ASSERT_EQ(healed.exit_code, 0) << healed.describe();
    EXPECT_EQ(downloads(), installs);
    EXPECT_EQ(t.installed()["acme/tool"]["module_bytes"], bytes);
    stdfs::remove(cached_tarball(t.cli));
    const auto again = t.cli.run({"pkg", "install", "acme/tool", "--json"});
    ASSERT_EQ(again.exit_code, 0) << again.describe();
    EXPECT_EQ(downloads(), installs) << "healed again by a size the record did not keep";

    // Written where others could: installed again, and its size is the
    // download's, not one learned from what the record says.
    installed["acme/tool"]["others_could_write"] = true;
    t.cli.write_file(kInstalled, installed.dump(2));
    const auto doubted = t.cli.run({"pkg", "install", "acme/tool", "--json"});
    ASSERT_EQ(doubted.exit_code, 0) << doubted.describe();
    EXPECT_EQ(downloads(), installs + 1);
}

// Every file of the module is rewritten in place once the heal's sum found
// the tree verified (as another may where every file shows as the user's):
// no delivery, of a skill, a placed file or a managed file, reads it again
// to publish its new bytes.
TEST(PkgBoundedReads, WhatIsDeliveredIsWhatTheSumJudged) {
    struct Row {
        std::string slug;
        std::string manifest;  // what the package delivers
        std::map<std::string, std::string> files;
        std::string delivered;  // where, below the home
        std::string bytes;      // what the release delivers there
    };
    const std::vector<Row> rows = {
        {"tool", "", {{"skills/use-tool/SKILL.md", "use"}}, ".claude/skills/use-tool/SKILL.md", "use"},
        {"placed",
         R"(, "install": {"place": [{"from": "files/*.txt", "to": "placed/"}]})",
         {{"files/f1.txt", "one 1"}},
         "project/placed/f1.txt",
         "one 1"},
        {"managed",
         R"(, "managed_files": [{"src": "hook.sh", "dest": "~/.hooks/tool.sh"}])",
         {{"hook.sh", "hook"}},
         ".hooks/tool.sh",
         "hook"},
    };
    Installing t;
    Json resolved = Json::array();
    for (const auto& row : rows) {
        auto files = row.files;
        files["package.json"] = R"({"name": "acme/)" + row.slug + R"(", "version": "1.0.0")" + row.manifest + "}";
        resolved.push_back(t.publish("acme", row.slug, "1.0.0", files));
    }
    t.resolve_to(resolved);
    const auto installed = t.cli.run({"pkg", "install", "acme/tool", "--json"});
    ASSERT_EQ(installed.exit_code, 0) << installed.describe();
    const stdfs::path home = t.cli.home();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.slug);
        ASSERT_EQ(t.cli.read_file(row.delivered), row.bytes);
        // What the heal delivers again.
        stdfs::remove(home / row.delivered);
        const auto r = t.cli.run({"pkg", "install", "acme/" + row.slug, "--json"},
                                 {.env = {{"ZUVU_TEST_SWITCH", "module-rewritten-after-sum"}}});
        EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.describe();
        EXPECT_NE((r.out + r.err).find("changed since it was verified"), std::string::npos) << r.describe();
        EXPECT_FALSE(stdfs::exists(home / row.delivered)) << t.cli.read_file(row.delivered);
        // The next heal finds the module changed, installs the release
        // again, and delivers it.
        const auto next = t.cli.run({"pkg", "install", "acme/" + row.slug, "--json"});
        ASSERT_EQ(next.exit_code, 0) << next.describe();
        EXPECT_EQ(t.cli.read_file(row.delivered), row.bytes);
    }
}

// Where a file system shows every file as the user's (bindfs --force-user),
// a second user who may write beneath the module exchanges its files
// during the user's heals: a skill, a managed file and a placed file are
// delivered again each time, and none of them ever holds a byte of theirs.
TEST(PkgBoundedReads, AModuleExchangedBeneathAForcedOwnerDeliversNothingOfTheirs) {
    if (!can_act_as_others()) GTEST_SKIP() << "a second user needs root and setpriv";
    Installing t;
    t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0",
                                        {{"package.json", R"({"name": "acme/tool", "version": "1.0.0",
              "install": {"place": [{"from": "files/*.txt", "to": "placed/"}]},
              "managed_files": [{"src": "files/hook.sh", "dest": "~/.hooks/tool.sh"}]})"},
                                         {"files/f1.txt", "one 1"},
                                         {"files/hook.sh", "hook"},
                                         {"skills/use-tool/SKILL.md", "use"}})}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool", "--json"}).exit_code, 0);
    // The prefix served through bindfs: every entry shown as root's, whoever
    // owns it beneath.
    const stdfs::path prefix = t.cli.home() / kPrefix;
    const stdfs::path real = t.cli.home() / "prefix.real";
    stdfs::rename(prefix, real);
    stdfs::create_directory(prefix);
    const auto fuse = Mount::bindfs(real, prefix, {"--force-user=root", "--force-group=root"});
    if (!fuse) GTEST_SKIP() << Mount::why_not();
    // The second user's bytes, in a folder of theirs on the same disk.
    const stdfs::path theirs = t.cli.home() / "theirs";
    stdfs::create_directory(theirs);
    for (const char* name : {"a", "b"}) t.cli.write_file("theirs/" + std::string(name), "theirs");
    const auto give_to_them = [](const stdfs::path& top) {
        ::lchown(top.c_str(), 65534, 65534);
        for (const auto& e : stdfs::recursive_directory_iterator(top)) ::lchown(e.path().c_str(), 65534, 65534);
    };
    give_to_them(theirs);
    const std::map<std::string, std::string> delivered = {
        {".claude/skills/use-tool/SKILL.md", "use"}, {".hooks/tool.sh", "hook"}, {"project/placed/f1.txt", "one 1"}};
    int heals = 0;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("heal " + std::to_string(round));
        // The module as the last heal left it, beneath, theirs to write.
        give_to_them(real / "acme/tool");
        for (const auto& [path, bytes] : delivered) stdfs::remove(t.cli.home() / path);
        int stop[2];
        ASSERT_EQ(::pipe(stop), 0);
        const std::string module = (real / "acme/tool").string();
        const std::string held = theirs.string();
        std::vector<pid_t> racers;
        for (const auto& [folder, name, wanted] :
             {std::tuple{"/files", "a", "f1.txt hook.sh"}, std::tuple{"/skills/use-tool", "b", "SKILL.md"}}) {
            const std::string names = wanted;
            // Opened before the racer drops to the second user: the folders
            // above may be closed to them.
            const int dir = ::open((module + folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const int own = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(dir, 0);
            ASSERT_GE(own, 0);
            racers.push_back(fork_as_another_user([&] {
                exchange_until_stopped(
                    dir, own, name, stop[0],
                    [&](std::string_view entry) {
                        return entry != "." && entry != ".." && names.find(entry) != std::string::npos;
                    },
                    2);
            }));
            ::close(dir);
            ::close(own);
        }
        const auto r = t.cli.run({"pkg", "install", "acme/tool", "--json"});
        // A byte for each racer.
        (void)!::write(stop[1], "xx", racers.size());
        for (const pid_t racer : racers) ::waitpid(racer, nullptr, 0);
        ::close(stop[0]);
        ::close(stop[1]);
        EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.describe();
        heals += r.exit_code == 0;
        for (const auto& [path, bytes] : delivered)
            if (t.cli.exists(path)) {
                EXPECT_EQ(t.cli.read_file(path), bytes) << path << "\n" << r.describe();
            }
    }
    // The races let some heals through whole.
    EXPECT_GT(heals, 0);
}

}  // namespace
}  // namespace vorl_duvu::test
