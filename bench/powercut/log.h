// The log logdev writes and replay reads: one record header per request,
// {type, disk, offset, length}, followed, for a write, by its bytes. Types:
// 'W' a write, 'F' an fsync (whatever that disk answered before it is on
// it), 'C' a flush sent on close (not a barrier, kept for the record).
#pragma once

#include <stdint.h>

struct record {
    char type;
    unsigned char disk;
    char pad[6];
    uint64_t offset;
    uint64_t length;
};
