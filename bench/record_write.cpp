// Times one durable write of a record of intent in FOLDER, the two ways the
// program has written it, interleaved so both meet the same load:
//   old   a temporary file written, fsynced, renamed over the record, and
//         the folder fsynced (every record of the earlier versions);
//   slot  the record written over the older of two slots of a file made
//         once at its full size, then one fdatasync (this version's).
//   record_write FOLDER [RUNS] [BYTES]
// Prints, for each way, the median, the 90th percentile and the mean in ms.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::perror(what);
        std::exit(1);
    }
}

void write_all(int fd, const std::string& bytes, off_t at) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
        check(n > 0, "write");
        done += static_cast<std::size_t>(n);
    }
}

void old_way(const std::string& folder, int dir, const std::string& bytes, int run) {
    const std::string temp = folder + "/..operation.json.tmp-" + std::to_string(run);
    const std::string path = folder + "/.operation.json";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    check(fd >= 0, "open");
    write_all(fd, bytes, 0);
    check(::fsync(fd) == 0, "fsync");
    ::close(fd);
    check(::rename(temp.c_str(), path.c_str()) == 0, "rename");
    check(::fsync(dir) == 0, "fsync folder");
}

void slot_way(int fd, std::size_t slot_size, const std::string& bytes, int run) {
    // The header and the bytes, padded to whole pages, as the program writes a slot.
    std::string slot = "ZZRECORD" + std::string(80, static_cast<char>('0' + run % 10)) + bytes;
    slot.resize((slot.size() + 4095) / 4096 * 4096, '\0');
    write_all(fd, slot, static_cast<off_t>(run % 2) * static_cast<off_t>(slot_size));
    check(::fdatasync(fd) == 0, "fdatasync");
}

struct Figures {
    double median, p90, mean;
};

Figures figures(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (const double m : ms) sum += m;
    return {ms[ms.size() / 2], ms[ms.size() * 9 / 10], sum / static_cast<double>(ms.size())};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: record_write FOLDER [RUNS] [BYTES]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const int runs = argc > 2 ? std::atoi(argv[2]) : 100;
    const std::size_t size = argc > 3 ? static_cast<std::size_t>(std::atol(argv[3])) : 2048;
    const std::string bytes(size, 'r');
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(dir >= 0, "open folder");

    // The slot file, made once and written through at its full size.
    std::size_t slot_size = 64 << 10;
    while (slot_size < size + 88) slot_size *= 2;
    const std::string slots = folder + "/.operation.record";
    const int fd = ::open(slots.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, "open record");
    write_all(fd, std::string(2 * slot_size, '\0'), 0);
    check(::fsync(fd) == 0 && ::fsync(dir) == 0, "fsync record");

    using clock = std::chrono::steady_clock;
    std::vector<double> old_ms, slot_ms;
    for (int run = 0; run < runs; ++run) {
        for (const bool old : {run % 2 == 0, run % 2 != 0}) {
            const auto start = clock::now();
            if (old)
                old_way(folder, dir, bytes, run);
            else
                slot_way(fd, slot_size, bytes, run);
            const double ms = std::chrono::duration<double, std::milli>(clock::now() - start).count();
            (old ? old_ms : slot_ms).push_back(ms);
        }
    }
    const Figures o = figures(old_ms), s = figures(slot_ms);
    std::printf("record of %zu bytes, %d runs each, interleaved\n", size, runs);
    std::printf("  old  (temporary, fsync, rename, folder fsync): median %.2f ms, p90 %.2f ms, mean %.2f ms\n",
                o.median, o.p90, o.mean);
    std::printf("  slot (in place, fdatasync):                    median %.2f ms, p90 %.2f ms, mean %.2f ms\n",
                s.median, s.p90, s.mean);
    ::close(fd);
    ::close(dir);
    return 0;
}
