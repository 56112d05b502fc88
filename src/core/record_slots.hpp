#pragma once
// A file of two equal slots, each holding one whole record: the layout of
// the record of intent. The file is made once, written through at its full
// size, so that a later record is a write over blocks that already hold
// data, its size unchanged: one fdatasync then makes it durable without a
// journal commit of the file system. Each record goes whole into the slot
// that does not hold the latest one, with the next sequence number and a
// digest over its header and bytes; a write cut short (a power cut before
// the flush) fails its digest, and the other slot stands.
//
// A slot: "ZZRECORD", the sequence number and the length of the bytes (each
// 8 bytes, little-endian), the SHA-256 of those 24 bytes and the record's
// bytes (64 hex digits), then the bytes. The rest of the slot is not read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorl_duvu::core::slots {

inline constexpr std::size_t kHeaderSize = 88;
// A slot is whole pages: a record written into one never shares a page, and
// so a write of the disk's, with the other.
inline constexpr std::size_t kPage = 4096;
// What a first file gives each slot: a record naming a few hundred files.
inline constexpr std::size_t kFirstSlotSize = std::size_t{64} << 10;

struct Slot {
    std::uint64_t sequence = 0;
    std::string_view bytes;  // within the slot read; empty: no record
};

// What is written into a slot: its header and `bytes`, padded with zeros to
// whole pages.
std::string encode(std::uint64_t sequence, std::string_view bytes);

// The record the slot holds; none when it was never written, was cut short,
// or is not a slot at all.
std::optional<Slot> decode(std::string_view slot);

// The sequence number a slot's header gives, whole or not; 0 when it is not
// a slot's header.
std::uint64_t sequence_in(std::string_view header);

// The size of each slot of a file of `file_size` bytes; none when that is
// not a size this layout gives a file.
std::optional<std::size_t> slot_size_of(std::uint64_t file_size);

// The smallest slot, from kFirstSlotSize by doubling, that holds `bytes`.
std::size_t slot_size_for(std::size_t bytes);

struct Latest {
    int index = 0;  // 0 or 1: the slot that holds it
    Slot slot;
};
// The whole slot with the higher sequence number in the file's bytes; none
// when neither is whole (or the size is not this layout's).
std::optional<Latest> latest(std::string_view file);

// What latest() finds in a file of `file_size` bytes, read through
// `read(offset, length)` (what the file holds there, less at its end) slot
// by slot: each slot's header first, then the bytes of the slot whose
// header gives the higher number, and the other's only when that one is not
// whole. The bytes of what the older slot held are never read. `held` keeps
// the bytes the slot found points into.
std::optional<Latest> latest_read(std::uint64_t file_size,
                                  const std::function<std::string(std::uint64_t offset, std::size_t length)>& read,
                                  std::string& held);

// Whether `file` is what a power cut leaves of a first file of the first
// size while it was made (see fs::place_entry; a larger one is made whole
// before it is named): no larger than that file, no whole slot, and no
// slot's header where the second slot starts (one is written only once the
// file was made), whole or cut short (its size and bytes not yet all on
// disk). Its first record never reached the disk, and so nothing that
// record named was begun. A file whose second slot was written holds a
// whole record whatever a cut did since, and is never this.
bool cut_short_while_made(std::string_view file);

// A whole new file of two slots of `slot_size`: the record in the first, the
// second zeros (never written, no record).
std::string image(std::size_t slot_size, std::uint64_t sequence, std::string_view bytes);

}  // namespace vorl_duvu::core::slots
