/*
 * Packs a record into a slot that carries its own digest, and picks the newest whole record out of
 * a file's two slots. encode() and decode() mirror each other over one header layout. The finders
 * let decode() reject whatever is torn and choose by sequence number among what remains. Nothing
 * here opens a file: callers pass bytes in, or a read function to latest_read().
 */
#include "core/record_slots.hpp"

#include <cstring>
#include <utility>

#include "core/integrity.hpp"

namespace vorl_duvu::core::slots {

namespace {

// Eight bytes, which decode() and the header readers count on: they take the sequence at offset 8
// and the length at 16. The digest follows at kFields, and 24 + 64 gives the 88 of kHeaderSize.
constexpr std::string_view kMagic = "ZZRECORD";
constexpr std::size_t kFields = 24;  // the magic, the sequence, the length
constexpr std::size_t kDigest = 64;

void put_u64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint64_t get_u64(std::string_view in) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
    return value;
}

std::string digest(std::string_view fields, std::string_view bytes) {
    integrity::Sha256 sha;
    sha.update(fields);
    sha.update(bytes);
    return sha.hex();
}

// Rounds up and leaves exact multiples alone: 98 bytes become 4096, 4096 stay 4096, 4097 become
// 8192.
std::size_t whole_pages(std::size_t size) { return (size + kPage - 1) / kPage * kPage; }

}  // namespace

std::string encode(std::uint64_t sequence, std::string_view bytes) {
    std::string out;
    out.reserve(whole_pages(kHeaderSize + bytes.size()));
    out.append(kMagic);
    put_u64(out, sequence);
    put_u64(out, bytes.size());
    // At this point `out` holds just the 24 field bytes, the same range decode() hashes; appending
    // anything before this would change the digest.
    out.append(digest(out, bytes));
    out.append(bytes);
    out.resize(whole_pages(out.size()), '\0');
    return out;
}

std::optional<Slot> decode(std::string_view slot) {
    if (slot.size() < kHeaderSize || slot.substr(0, kMagic.size()) != kMagic) return std::nullopt;
    const std::uint64_t length = get_u64(slot.substr(16, 8));
    // The length is not yet verified, so it is compared with the room left instead of being added
    // to the header size, where a huge value could wrap.
    if (length > slot.size() - kHeaderSize) return std::nullopt;
    const std::string_view bytes = slot.substr(kHeaderSize, static_cast<std::size_t>(length));
    if (slot.substr(kFields, kDigest) != digest(slot.substr(0, kFields), bytes)) return std::nullopt;
    // The bytes are a view into `slot`, so the caller's buffer must outlive the result.
    return Slot{get_u64(slot.substr(8, 8)), bytes};
}

std::uint64_t sequence_in(std::string_view header) {
    if (header.size() < kFields || header.substr(0, kMagic.size()) != kMagic) return 0;
    const std::uint64_t sequence = get_u64(header.substr(8, 8));
    // Never one that would leave no number after it.
    return sequence == UINT64_MAX ? 0 : sequence;
}

std::optional<std::size_t> slot_size_of(std::uint64_t file_size) {
    // The smallest size accepted is 131072, two slots of 64 KiB; 135168 is refused because its
    // halves would not be whole pages.
    if (file_size % (2 * kPage) != 0 || file_size < 2 * kFirstSlotSize) return std::nullopt;
    return static_cast<std::size_t>(file_size / 2);
}

std::size_t slot_size_for(std::size_t bytes) {
    // The header counts too: 65448 bytes just fill the first size, and 65449 need 131072.
    std::size_t size = kFirstSlotSize;
    while (size < kHeaderSize + bytes) size *= 2;
    return size;
}

std::optional<Latest> latest(std::string_view file) {
    const auto size = slot_size_of(file.size());
    if (!size) return std::nullopt;
    std::optional<Latest> out;
    for (int i = 0; i < 2; ++i) {
        const auto slot = decode(file.substr(static_cast<std::size_t>(i) * *size, *size));
        if (slot && (!out || slot->sequence > out->slot.sequence)) out = Latest{i, *slot};
    }
    return out;
}

std::optional<Latest> latest_read(std::uint64_t file_size,
                                  const std::function<std::string(std::uint64_t offset, std::size_t length)>& read,
                                  std::string& held) {
    const auto size = slot_size_of(file_size);
    if (!size) return std::nullopt;
    // The number and length each slot's header claims, where it is one.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> claimed[2];
    for (int i = 0; i < 2; ++i) {
        const std::string header = read(static_cast<std::uint64_t>(i) * *size, kHeaderSize);
        if (header.size() == kHeaderSize && header.starts_with(kMagic))
            claimed[i] = std::pair{get_u64(std::string_view(header).substr(8, 8)),
                                   get_u64(std::string_view(header).substr(16, 8))};
    }
    // The higher number first; of two equal, the first slot, as latest()
    // takes it. A whole slot's number is the one its header claims, so the
    // first whole one in this order is the latest.
    const int first = claimed[1] && (!claimed[0] || claimed[1]->first > claimed[0]->first) ? 1 : 0;
    for (const int i : {first, 1 - first}) {
        if (!claimed[i] || claimed[i]->second > *size - kHeaderSize) continue;
        // decode() returns a view into `held`, so the caller must keep it unchanged while using
        // the result. A slot that fails its digest is overwritten here by the other one's bytes.
        held = read(static_cast<std::uint64_t>(i) * *size, kHeaderSize + static_cast<std::size_t>(claimed[i]->second));
        if (const auto slot = decode(held)) return Latest{i, *slot};
    }
    held.clear();
    return std::nullopt;
}

bool cut_short_while_made(std::string_view file) {
    if (file.size() > 2 * kFirstSlotSize || latest(file)) return false;
    // A file that ends within the first slot has no second header to look at. A header cut below
    // 24 bytes reads as 0, as zeros do.
    return file.size() <= kFirstSlotSize || sequence_in(file.substr(kFirstSlotSize, kHeaderSize)) == 0;
}

std::string image(std::size_t slot_size, std::uint64_t sequence, std::string_view bytes) {
    std::string out = encode(sequence, bytes);
    out.resize(2 * slot_size, '\0');
    return out;
}

}  // namespace vorl_duvu::core::slots
