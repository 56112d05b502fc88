// Block devices that remember what they were told: a FUSE file system holding
// one file per image, "disk0", "disk1"..., each backed by its image, that
// appends every write (offset and bytes) and every fsync to one log in the
// order it served them. A loop device on each file under ext4 then gives the
// order of the writes and the flushes each ext4 asked for, and replaying the
// writes up to a flush (plus some of those after it) gives the disks as a
// power cut could leave them.
//
//   logdev LOG MOUNTPOINT IMAGE... [-- FUSE options...]
//
// Served by one thread (-s is added), so the log's order is the order the
// requests were answered in, across the disks. Each log record is a header
// {type, disk, offset, length} followed, for a write, by its bytes: type 'W'
// (a write), 'F' (an fsync: whatever that disk answered before it is on it),
// 'C' (a flush, sent on close: not a barrier, kept for the record). The log
// is written with write(2) as each request is answered, so its size is
// current at any moment.
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"

enum { kMaxDisks = 8 };
static int image_fds[kMaxDisks];
static int disks = 0;
static int log_fd = -1;

// The disk a path names ("/disk0"...), or -1.
static int disk_of(const char* path) {
    if (strncmp(path, "/disk", 5) != 0 || path[5] < '0' || path[5] >= '0' + disks || path[6] != '\0') return -1;
    return path[5] - '0';
}

static void put_all(const void* data, size_t size) {
    const char* p = data;
    while (size > 0) {
        const ssize_t n = write(log_fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            perror("logdev: writing the log");
            abort();  // a log with a hole would replay a disk nobody saw
        }
        p += n;
        size -= (size_t)n;
    }
}

static void log_record(char type, int disk, uint64_t offset, const void* data, uint64_t length) {
    struct record r = {0};
    r.type = type;
    r.disk = (unsigned char)disk;
    r.offset = offset;
    r.length = length;
    put_all(&r, sizeof r);
    if (length) put_all(data, length);
}

static int ld_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    (void)fi;
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    const int disk = disk_of(path);
    if (disk < 0) return -ENOENT;
    struct stat image;
    if (fstat(image_fds[disk], &image) != 0) return -errno;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = image.st_size;
    st->st_blocks = image.st_blocks;
    st->st_blksize = 4096;
    return 0;
}

static int ld_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi,
                      enum fuse_readdir_flags flags) {
    (void)offset, (void)fi, (void)flags;
    if (strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    for (int i = 0; i < disks; ++i) {
        char name[] = "disk0";
        name[4] = (char)('0' + i);
        fill(buf, name, NULL, 0, 0);
    }
    return 0;
}

static int ld_open(const char* path, struct fuse_file_info* fi) {
    if (disk_of(path) < 0) return -ENOENT;
    // No page cache of ours between the loop device and the log: every
    // write reaches the server as it is made.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

static int ld_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)fi;
    const int disk = disk_of(path);
    if (disk < 0) return -ENOENT;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(image_fds[disk], buf + done, size - done, offset + (off_t)done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) break;
        done += (size_t)n;
    }
    return (int)done;
}

static int ld_write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)fi;
    const int disk = disk_of(path);
    if (disk < 0) return -ENOENT;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(image_fds[disk], buf + done, size - done, offset + (off_t)done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        done += (size_t)n;
    }
    log_record('W', disk, (uint64_t)offset, buf, size);
    return (int)size;
}

static int ld_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
    (void)datasync, (void)fi;
    // The image itself need not reach the host's disk: the log is the record.
    log_record('F', disk_of(path), 0, NULL, 0);
    return 0;
}

static int ld_flush(const char* path, struct fuse_file_info* fi) {
    (void)fi;
    log_record('C', disk_of(path), 0, NULL, 0);
    return 0;
}

static int ld_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    (void)path, (void)size, (void)fi;
    return -EPERM;  // a disk keeps its size
}

static const struct fuse_operations ops = {
    .getattr = ld_getattr,
    .readdir = ld_readdir,
    .open = ld_open,
    .read = ld_read,
    .write = ld_write,
    .fsync = ld_fsync,
    .flush = ld_flush,
    .truncate = ld_truncate,
};

int main(int argc, char** argv) {
    int first_option = argc;
    for (int i = 3; i < argc; ++i)
        if (strcmp(argv[i], "--") == 0) {
            first_option = i + 1;
            break;
        }
    disks = (first_option == argc ? argc : first_option - 1) - 3;
    if (argc < 4 || disks < 1 || disks > kMaxDisks) {
        fprintf(stderr, "usage: %s LOG MOUNTPOINT IMAGE... [-- FUSE options...] (at most %d images)\n", argv[0],
                kMaxDisks);
        return 2;
    }
    for (int i = 0; i < disks; ++i) {
        image_fds[i] = open(argv[3 + i], O_RDWR | O_CLOEXEC);
        if (image_fds[i] < 0) {
            perror(argv[3 + i]);
            return 1;
        }
    }
    log_fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) {
        perror(argv[1]);
        return 1;
    }
    // argv[0], the mount point, one thread, in the foreground, then the rest.
    char** args = calloc((size_t)argc + 4, sizeof *args);
    int n = 0;
    args[n++] = argv[0];
    args[n++] = argv[2];
    args[n++] = "-s";
    args[n++] = "-f";
    for (int i = first_option; i < argc; ++i) args[n++] = argv[i];
    return fuse_main(n, args, &ops, NULL);
}
