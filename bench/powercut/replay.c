// Replays a log written by logdev onto a copy of the image one disk started
// from, as a power cut could leave that disk.
//
//   replay count LOG [LIMIT]
//       prints the number of fsyncs (of every disk) in the first LIMIT bytes
//       of the log (all of it by default) and the number of writes
//   replay apply LOG DISK IMAGE CUT SEED [LIMIT [BLOCK]]
//       the power goes after the CUT-th fsync of any disk (0: before the
//       first) and before the next one. Writes into IMAGE every write of disk
//       DISK that an fsync of that disk promised by then, and, when SEED is
//       not 0, each of its later writes answered before the next fsync with
//       even odds, drawn from SEED: a disk may have written any of the
//       writes it had not promised yet, in any order. With BLOCK (bytes, not
//       0), each BLOCK of such a later write is drawn on its own, as a disk
//       may have written part of a request (a file's first blocks and not
//       the rest); else writes are whole. A torn sector is not modelled.
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"

static uint64_t rng_state;
static uint64_t next_random(void) {
    // xorshift64*: enough to pick subsets reproducibly.
    rng_state ^= rng_state >> 12;
    rng_state ^= rng_state << 25;
    rng_state ^= rng_state >> 27;
    return rng_state * 2685821657736338717ULL;
}

static void put(int fd, const char* data, uint64_t length, uint64_t offset) {
    while (length > 0) {
        const ssize_t n = pwrite(fd, data, length, (off_t)offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            perror("replay: writing the image");
            exit(1);
        }
        data += n;
        offset += (uint64_t)n;
        length -= (uint64_t)n;
    }
}

// The record at `at`, or none past `limit` (a write whose bytes it cuts off
// included).
static int next_record(const char* log, uint64_t limit, uint64_t at, struct record* r) {
    if (at + sizeof *r > limit) return 0;
    memcpy(r, log + at, sizeof *r);
    return r->type != 'W' || at + sizeof *r + r->length <= limit;
}

static uint64_t size_of(const struct record* r) { return sizeof *r + (r->type == 'W' ? r->length : 0); }

int main(int argc, char** argv) {
    const int apply = argc >= 7 && strcmp(argv[1], "apply") == 0;
    if (!apply && !(argc >= 3 && strcmp(argv[1], "count") == 0)) {
        fprintf(stderr, "usage: %s count LOG [LIMIT] | apply LOG DISK IMAGE CUT SEED [LIMIT [BLOCK]]\n", argv[0]);
        return 2;
    }
    const int log_fd = open(argv[2], O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (log_fd < 0 || fstat(log_fd, &st) != 0) {
        perror(argv[2]);
        return 1;
    }
    uint64_t limit = (uint64_t)st.st_size;
    const char* limit_arg = apply ? (argc > 7 ? argv[7] : NULL) : (argc > 3 ? argv[3] : NULL);
    if (limit_arg && strtoull(limit_arg, NULL, 10) < limit) limit = strtoull(limit_arg, NULL, 10);
    const char* log = limit ? mmap(NULL, limit, PROT_READ, MAP_PRIVATE, log_fd, 0) : NULL;
    if (limit && log == MAP_FAILED) {
        perror("replay: mapping the log");
        return 1;
    }
    struct record r;
    if (!apply) {
        uint64_t flushes = 0, writes = 0;
        for (uint64_t at = 0; next_record(log, limit, at, &r); at += size_of(&r)) {
            flushes += r.type == 'F';
            writes += r.type == 'W';
        }
        printf("%llu %llu\n", (unsigned long long)flushes, (unsigned long long)writes);
        return 0;
    }
    const int disk = atoi(argv[3]);
    const int image_fd = open(argv[4], O_RDWR | O_CLOEXEC);
    if (image_fd < 0) {
        perror(argv[4]);
        return 1;
    }
    const uint64_t cut = strtoull(argv[5], NULL, 10);
    rng_state = strtoull(argv[6], NULL, 10);
    const uint64_t block = argc > 8 ? strtoull(argv[8], NULL, 10) : 0;
    // Where this disk's last promise before the cut ends, and where the cut is.
    uint64_t promised = 0, end = 0, flushes = 0;
    for (uint64_t at = 0; next_record(log, limit, at, &r); at += size_of(&r)) {
        end = at + size_of(&r);
        if (r.type != 'F') continue;
        if (++flushes > cut) {
            end = at;
            break;
        }
        if (r.disk == disk) promised = end;
    }
    uint64_t applied = 0;
    for (uint64_t at = 0; at < end && next_record(log, limit, at, &r); at += size_of(&r)) {
        if (r.type != 'W' || r.disk != disk) continue;
        if (at < promised || (rng_state != 0 && block == 0 && (next_random() >> 33) & 1)) {
            put(image_fd, log + at + sizeof r, r.length, r.offset);
            ++applied;
        } else if (rng_state != 0 && block != 0) {
            for (uint64_t from = 0; from < r.length; from += block) {
                if (!((next_random() >> 33) & 1)) continue;
                const uint64_t length = r.length - from < block ? r.length - from : block;
                put(image_fd, log + at + sizeof r + from, length, r.offset + from);
            }
            ++applied;
        }
    }
    if (fsync(image_fd) != 0) {
        perror("replay: flushing the image");
        return 1;
    }
    printf("%llu\n", (unsigned long long)applied);
    return 0;
}
