// Flushes every file and folder below a folder one by one, from one thread:
// each opened, fsynced and closed in turn. The yardstick for the CPU the
// install's per-entry flush may spend on the same tree.
//   flush_each FOLDER
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: flush_each FOLDER\n");
        return 2;
    }
    const auto flush = [](const char* path, const struct stat*, int type, struct FTW*) {
        if (type != FTW_F && type != FTW_D && type != FTW_DP) return 0;
        const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return 0;
        ::fsync(fd);
        ::close(fd);
        return 0;
    };
    return ::nftw(argv[1], flush, 64, FTW_PHYS) == 0 ? 0 : 1;
}
