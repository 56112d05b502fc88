/*
 * Mounts file systems of several kinds for tests, each owned by a Mount whose destructor undoes
 * it. A factory checks for root and the programs it needs, prepares folders or an image, and
 * mounts; when a step fails it returns null and leaves the reason in one shared text, which
 * why_not() returns. Kinds made from an image go through loop_image and a loop device.
 * mount_from_another_device mounts the same content again, using what the factory stored in the
 * Mount.
 */
#include "support/mounts.hpp"

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "core/process.hpp"
#include "test_paths.hpp"
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorl_duvu::test {

namespace {

// One text for the whole process: each failure overwrites it and a success leaves it as it was, so
// it is meaningful only right after a null or false result.
std::string& last_failure() {
    static std::string text;
    return text;
}

// Returns null so that a factory can write `return failed(...)`; functions with another result
// type use the comma operator, as in `(failed(...), false)`.
std::unique_ptr<Mount> failed(const std::string& what) {
    last_failure() = what;
    return nullptr;
}

// Runs `argv` (no shell), its output captured; the exit status and output.
std::pair<int, std::string> run(const std::vector<std::string>& argv) {
    core::process::Spec spec;
    spec.argv = argv;
    spec.err = core::process::Stream::capture;
    try {
        const auto result = core::process::run(spec);
        // Any unsuccessful end becomes 1, whatever the exit code was, so callers can only tell
        // success from failure.
        return {result.success() ? 0 : 1, result.out + result.err};
    } catch (const std::exception& e) {
        return {127, e.what()};
    }
}

// A sparse image file of `size` beside `at`, made into a file system by
// `mkfs` (the image's path appended), and attached to a loop device; the
// device, or none with the failure recorded.
std::filesystem::path image_of(const std::filesystem::path& at) {
    // Beside the mount point, not inside it, where the mount would cover it: "/t/vol" gives
    // "/t/vol.img". As the path is derived from `at`, mount_from_another_device finds the image
    // again without a stored path.
    return at.parent_path() / (at.filename().string() + ".img");
}

// `image` attached to a free loop device: the device, or none with the
// failure recorded.
std::optional<std::string> attach(const std::filesystem::path& image) {
    auto [rc, device] = run({"losetup", "-f", "--show", image.string()});
    while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
    if (rc != 0 || device.empty()) return (failed("losetup: " + device), std::nullopt);
    return device;
}

std::optional<std::string> loop_image(const std::filesystem::path& at, const std::string& size,
                                      std::vector<std::string> mkfs) {
    // Root and the tool are checked before anything is made, so a refusal here leaves no folder or
    // image behind.
    if (::geteuid() != 0) return (failed("mounting a file system needs root"), std::nullopt);
    if (!core::process::find_on_path(mkfs.front()))
        return (failed(mkfs.front() + " is not installed (scripts/deps.sh installs it)"), std::nullopt);
    std::filesystem::create_directories(at);
    const auto image = image_of(at);
    if (auto [rc, said] = run({"truncate", "-s", size, image.string()}); rc != 0)
        return (failed("truncate: " + said), std::nullopt);
    mkfs.push_back(image.string());
    if (auto [rc, said] = run(mkfs); rc != 0) return (failed(mkfs.front() + ": " + said), std::nullopt);
    return attach(image);
}

}  // namespace

std::unique_ptr<Mount> Mount::btrfs(const std::filesystem::path& at) {
    return loop_mount(at, "128M", {"mkfs.btrfs", "-q"}, "btrfs");
}

std::unique_ptr<Mount> Mount::ext4(const std::filesystem::path& at, const std::string& size, bool journal) {
    // `-F` lets mkfs.ext4 go ahead without asking about its target, and `^` before a feature's
    // name turns that feature off.
    std::vector<std::string> mkfs = {"mkfs.ext4", "-q", "-F"};
    if (!journal) mkfs.insert(mkfs.end(), {"-O", "^has_journal"});
    return loop_mount(at, size, std::move(mkfs), "ext4");
}

std::unique_ptr<Mount> Mount::xfs(const std::filesystem::path& at) {
    return loop_mount(at, "320M", {"mkfs.xfs", "-q", "-f"}, "xfs");
}

std::unique_ptr<Mount> Mount::loop_mount(const std::filesystem::path& at, const std::string& size,
                                         std::vector<std::string> mkfs, const char* type) {
    const auto device = loop_image(at, size, std::move(mkfs));
    if (!device) return nullptr;
    if (::mount(device->c_str(), at.c_str(), type, 0, nullptr) != 0) {
        // errno is read before losetup runs, as starting a process can change it. The device is
        // detached here because no Mount exists yet to do it.
        const std::string why = std::string("mount -t ") + type + ": " + std::strerror(errno);
        run({"losetup", "-d", *device});
        return failed(why);
    }
    return std::unique_ptr<Mount>(new Mount(at, *device, type));
}

bool Mount::mount_from_another_device() {
    if (!again_.empty()) {
        // Flags of 0 ask for a real unmount: a file system still in use makes this fail with
        // EBUSY, where a lazy unmount would let the old one linger.
        if (::umount2(at_.c_str(), 0) != 0) return (failed(std::string("umount: ") + std::strerror(errno)), false);
        if (auto [rc, said] = run(again_); rc != 0) return (failed("sshfs: " + said), false);
        return true;
    }
    // The ::mount below needs both a device and a type; exfat_fuse, for one, gives its Mount no
    // type.
    if (loop_.empty() || type_.empty()) return (failed("not a file system mounted from a loop device"), false);
    if (::umount2(at_.c_str(), 0) != 0) return (failed(std::string("umount: ") + std::strerror(errno)), false);
    // Attached while the old device still holds the image, the new one
    // cannot be given the old device's number.
    const auto device = attach(image_of(at_));
    run({"losetup", "-d", loop_});
    // The old device is already detached, so its name is cleared: the destructor must not detach
    // it again, when it may serve another image.
    if (!device) return (loop_.clear(), false);
    loop_ = *device;
    if (::mount(loop_.c_str(), at_.c_str(), type_.c_str(), 0, nullptr) != 0)
        return (failed("mount -t " + type_ + ": " + std::strerror(errno)), false);
    return true;
}

// Mounted by the FUSE helper instead of ::mount, so the kernel's own exFAT driver plays no part.
// The helper is looked for first, before an image is made for nothing.
std::unique_ptr<Mount> Mount::exfat_fuse(const std::filesystem::path& at) {
    if (!core::process::find_on_path("mount.exfat-fuse")) return failed("exfat-fuse is not installed");
    const auto device = loop_image(at, "32M", {"mkfs.exfat"});
    if (!device) return nullptr;
    if (auto [rc, said] = run({"mount.exfat-fuse", *device, at.string()}); rc != 0) {
        run({"losetup", "-d", *device});
        return failed("mount.exfat-fuse (FUSE may not be allowed here): " + said);
    }
    return std::unique_ptr<Mount>(new Mount(at, *device));
}

std::unique_ptr<Mount> Mount::tmpfs(const std::filesystem::path& at, const std::string& options) {
    if (::geteuid() != 0) return failed("mounting a file system needs root");
    std::filesystem::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.empty() ? nullptr : options.c_str()) != 0)
        return failed(std::string("mount -t tmpfs: ") + std::strerror(errno));
    return std::unique_ptr<Mount>(new Mount(at));
}

std::unique_ptr<Mount> Mount::read_only(const std::filesystem::path& folder) {
    if (::geteuid() != 0) return failed("a read-only bind mount needs root");
    // Binding the folder onto itself gives it a mount of its own, which can be made read-only
    // without touching the rest of its file system.
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return failed(std::string("mount --bind: ") + std::strerror(errno));
    // Owned before the remount, so if that fails the destructor takes the bind mount off again.
    auto out = std::unique_ptr<Mount>(new Mount(folder));
    // Linux ignores MS_RDONLY on the call that makes a bind mount, hence this second call. MS_BIND
    // beside MS_REMOUNT limits the change to this one mount.
    if (::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        return failed(std::string("mount -o remount,ro,bind: ") + std::strerror(errno));
    return out;
}

std::unique_ptr<Mount> Mount::overlay(const std::filesystem::path& lower, const std::filesystem::path& at,
                                      const std::string& extra) {
    if (::geteuid() != 0) return failed("mounting a file system needs root");
    // Changes go to `upper` and leave `lower` as it is. Overlayfs needs `upper` and `work` on one
    // file system, so they are made side by side: "/t/m" gives "/t/m.upper" and "/t/m.work".
    const auto upper = at.parent_path() / (at.filename().string() + ".upper");
    const auto work = at.parent_path() / (at.filename().string() + ".work");
    for (const auto& dir : {at, upper, work}) std::filesystem::create_directories(dir);
    const std::string options = "lowerdir=" + lower.string() + ",upperdir=" + upper.string() +
                                ",workdir=" + work.string() + (extra.empty() ? "" : "," + extra);
    if (::mount("overlay", at.c_str(), "overlay", 0, options.c_str()) != 0)
        return failed(std::string("mount -t overlay: ") + std::strerror(errno));
    return std::unique_ptr<Mount>(new Mount(at));
}

std::unique_ptr<Mount> Mount::bindfs(const std::filesystem::path& from, const std::filesystem::path& at,
                                     const std::vector<std::string>& options) {
    if (::geteuid() != 0) return failed("mounting a file system needs root");
    if (!core::process::find_on_path("bindfs")) return failed("bindfs is not installed (scripts/deps.sh installs it)");
    std::filesystem::create_directories(at);
    std::vector<std::string> argv{"bindfs"};
    argv.insert(argv.end(), options.begin(), options.end());
    // bindfs takes its options first, then the source folder, then the mount point.
    argv.push_back(from.string());
    argv.push_back(at.string());
    if (auto [rc, said] = run(argv); rc != 0) return failed("bindfs (FUSE may not be allowed here): " + said);
    return std::unique_ptr<Mount>(new Mount(at));
}

namespace {

// A TCP port on loopback that nothing listens on now.
std::optional<int> free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays 0, which lets the kernel pick a port; getsockname then reads the choice back
    // into `addr`, in network byte order.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::optional<int> port;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

}  // namespace

std::unique_ptr<Mount> Mount::sshfs(const std::filesystem::path& from, const std::filesystem::path& at,
                                    const std::filesystem::path& keys, const std::string& options) {
    if (::geteuid() != 0) return failed("mounting a file system needs root");
    for (const char* program : {"sshfs", "ssh-keygen"})
        if (!core::process::find_on_path(program))
            return failed(std::string(program) + " is not installed (scripts/deps.sh installs it)");
    const std::filesystem::path sshd = "/usr/sbin/sshd";
    if (::access(sshd.c_str(), X_OK) != 0) return failed("sshd is not installed (scripts/deps.sh installs it)");
    std::filesystem::create_directories(keys);
    std::filesystem::create_directories(at);
    // The folder sshd separates its privileges in.
    std::filesystem::create_directories("/run/sshd");
    for (const char* key : {"host", "client"})
        if (auto [rc, said] = run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (keys / key).string()});
            rc != 0)
            return failed("ssh-keygen: " + said);
    // copy_file throws when authorized_keys already exists, so each call needs a `keys` folder of
    // its own.
    std::filesystem::copy_file(keys / "client.pub", keys / "authorized_keys");
    const auto port = free_port();
    if (!port) return failed("no free port on loopback");
    const auto pid_file = keys / "sshd.pid";
    // sshd insists on an absolute path because it executes itself again. `-f /dev/null` keeps the
    // machine's configuration out, StrictModes=no skips the owner and mode checks on the key
    // files, and internal-sftp needs no helper program. It goes to the background, so its process
    // id has to come from the pid file.
    if (auto [rc, said] = run({sshd.string(), "-f", "/dev/null", "-p", std::to_string(*port), "-o",
                               "ListenAddress=127.0.0.1", "-o", "HostKey=" + (keys / "host").string(), "-o",
                               "AuthorizedKeysFile=" + (keys / "authorized_keys").string(), "-o", "StrictModes=no",
                               "-o", "PidFile=" + pid_file.string(), "-o", "Subsystem=sftp internal-sftp"});
        rc != 0)
        return failed("sshd: " + said);
    int server = -1;
    // Written once it listens.
    for (int i = 0; i < 100 && server < 0; ++i) {
        std::ifstream in(pid_file);
        // A failed read can leave 0 in `server`, which would end the loop as if an id had come.
        // The loop makes up to 100 tries 20 ms apart, about 2 seconds in all.
        if (!(in >> server)) server = -1;
        if (server < 0) ::usleep(20000);
    }
    if (server < 0) return failed("sshd did not start");
    // Made before sshfs runs, so that from here on the destructor stops the server whichever way
    // this returns.
    auto mount = std::unique_ptr<Mount>(new Mount(at));
    mount->server_ = server;
    // Stored because mount_from_another_device runs the same command again. BatchMode=yes makes
    // ssh fail instead of waiting for an answer at a prompt.
    mount->again_ = {"sshfs",
                     "-p",
                     std::to_string(*port),
                     "-o",
                     "IdentityFile=" + (keys / "client").string() +
                         ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes" +
                         (options.empty() ? "" : "," + options),
                     "localhost:" + from.string(),
                     at.string()};
    if (auto [rc, said] = run(mount->again_); rc != 0) {
        last_failure() = "sshfs (FUSE may not be allowed here): " + said;
        return nullptr;  // the destructor stops the server
    }
    return mount;
}

std::unique_ptr<Mount> Mount::renumbering(const std::filesystem::path& from, const std::filesystem::path& at) {
    if (::geteuid() != 0) return failed("mounting a file system needs root");
    const std::filesystem::path python = "/usr/bin/python3";
    if (::access(python.c_str(), X_OK) != 0) return failed("python3 is not installed");
    if (auto [rc, said] = run({python.string(), "-c", "import fusepy"}); rc != 0)
        return failed("python3-fusepy is not installed (scripts/deps.sh installs it)");
    std::filesystem::create_directories(at);
    // The driver goes to the background once the mount stands.
    const auto driver = std::filesystem::path(ZUVU_SOURCE_DIR) / "tests/support/renumbering_fs.py";
    if (auto [rc, said] = run({python.string(), driver.string(), from.string(), at.string()}); rc != 0)
        return failed("the renumbering driver (FUSE may not be allowed here): " + said);
    return std::unique_ptr<Mount>(new Mount(at));
}

std::unique_ptr<Mount> Mount::rclone(const std::filesystem::path& from, const std::filesystem::path& at,
                                     const std::filesystem::path& work) {
    if (::geteuid() != 0) return failed("mounting a file system needs root");
    if (!core::process::find_on_path("rclone")) return failed("rclone is not installed (scripts/deps.sh installs it)");
    std::filesystem::create_directories(at);
    std::filesystem::create_directories(work);
    // Makes an empty configuration file for `--config`, so the user's own rclone settings play no
    // part.
    std::ofstream(work / "rclone.conf").flush();
    // --daemon returns once the mount stands.
    if (auto [rc, said] = run({"rclone", "mount", from.string(), at.string(), "--vfs-cache-mode", "writes", "--config",
                               (work / "rclone.conf").string(), "--cache-dir", (work / "cache").string(), "--daemon"});
        rc != 0)
        return failed("rclone mount (FUSE may not be allowed here): " + said);
    return std::unique_ptr<Mount>(new Mount(at));
}

std::string Mount::why_not() { return last_failure(); }

Mount::~Mount() {
    // A FUSE file system ends with its last user; the loop device is
    // detached once the file system has let it go.
    if (loop_.empty() || ::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
    if (!loop_.empty()) run({"losetup", "-d", loop_});
    // The server goes last, since sshfs needs it until the unmount. An id of 0 or below would make
    // kill signal a group of processes.
    if (server_ > 0) ::kill(server_, SIGTERM);
}

}  // namespace vorl_duvu::test
