#pragma once
// File systems mounted for one test (needs root; the test skips otherwise):
//
//   auto m = vorl_duvu::test::Mount::tmpfs(dir / "volume");
//   if (!m) GTEST_SKIP() << vorl_duvu::test::Mount::why_not();
//
// The mount is taken away with the object.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vorl_duvu::test {

class Mount {
public:
    // A tmpfs on `at` (made when missing); `options` as mount -o takes them.
    static std::unique_ptr<Mount> tmpfs(const std::filesystem::path& at, const std::string& options = "");
    // `folder` made read-only by a bind mount of itself.
    static std::unique_ptr<Mount> read_only(const std::filesystem::path& folder);
    // An overlay at `at` whose lower layer is `lower` (its upper and work
    // folders are made beside `at`); `options` added to its mount options.
    static std::unique_ptr<Mount> overlay(const std::filesystem::path& lower, const std::filesystem::path& at,
                                          const std::string& options = "");
    // A fresh btrfs on a loop device at `at` (its image file beside it,
    // removed with the scratch folder): btrfs lists for an open folder only
    // the entries it had when it was opened or last rewound.
    static std::unique_ptr<Mount> btrfs(const std::filesystem::path& at);
    // A fresh ext4 of `size` (as truncate takes it) on a loop device at `at`:
    // a disk of its own, whose unwritten data is its own; with `journal`
    // false, one without a journal (whose flush weighs its roads).
    static std::unique_ptr<Mount> ext4(const std::filesystem::path& at, const std::string& size = "512M",
                                       bool journal = true);
    // A fresh xfs (of the least size mkfs.xfs takes) on a loop device at `at`.
    static std::unique_ptr<Mount> xfs(const std::filesystem::path& at);
    // A fresh exFAT through FUSE (exfat-fuse) on a loop device at `at`: it
    // ignores case, and gives each looked-up name an inode of its own.
    static std::unique_ptr<Mount> exfat_fuse(const std::filesystem::path& at);
    // `from` through bindfs at `at`: a FUSE driver that shows the link count
    // it last looked up, not the one a rename since left. Its one server
    // thread (unless `options` hold "--multithreaded") answers a statfs of a
    // link by following the link, back into the mount when it leads there.
    static std::unique_ptr<Mount> bindfs(const std::filesystem::path& from, const std::filesystem::path& at,
                                         const std::vector<std::string>& options = {});
    // `from` through sshfs at `at`, served by an sshd of its own on loopback
    // (its keys made in `keys`, stopped with the mount): each name of one
    // file shows an inode number of its own. `options` as -o takes them
    // ("dir_cache=no": a folder descriptor rewound lists nothing).
    static std::unique_ptr<Mount> sshfs(const std::filesystem::path& from, const std::filesystem::path& at,
                                        const std::filesystem::path& keys, const std::string& options = "");
    // `from` through a passthrough FUSE driver of the tests' own
    // (support/renumbering_fs.py, python3-fusepy) at `at`: every look at a
    // name or a descriptor shows another inode number.
    static std::unique_ptr<Mount> renumbering(const std::filesystem::path& from, const std::filesystem::path& at);
    // `from` as rclone's local remote mounted at `at`, writes through its
    // file cache (its cache and configuration in `work`): a file written
    // through the cache shows another inode number once it is uploaded.
    static std::unique_ptr<Mount> rclone(const std::filesystem::path& from, const std::filesystem::path& at,
                                         const std::filesystem::path& work);
    // Why the last mount failed, for the skip message.
    static std::string why_not();

    // Unmounts a loop-mounted file system and mounts the same image again
    // from another loop device, as a disk comes back under another device
    // number after a reboot or in another order; an sshfs mount is mounted
    // again by sshfs (which numbers every file afresh at each mount). False
    // (why_not says why) when it could not; the file system is then left
    // unmounted.
    bool mount_from_another_device();

    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    const std::filesystem::path& path() const { return at_; }

private:
    // A fresh `type` made by `mkfs` on a loop image of `size`, mounted at `at`.
    static std::unique_ptr<Mount> loop_mount(const std::filesystem::path& at, const std::string& size,
                                             std::vector<std::string> mkfs, const char* type);
    explicit Mount(std::filesystem::path at, std::string loop = {}, std::string type = {})
        : at_(std::move(at)), loop_(std::move(loop)), type_(std::move(type)) {}
    std::filesystem::path at_;
    std::string loop_;  // the loop device to detach afterwards, if any
    std::string type_;  // of a file system mounted by the kernel from loop_
    int server_ = -1;   // the process serving it (sshfs's sshd), stopped after the unmount
    std::vector<std::string> again_;  // the command that mounts it again (sshfs), if any
};

}  // namespace vorl_duvu::test
