#pragma once
// Reading the headers of a tar stream the way GNU tar reads them, piece by
// piece and without keeping any member's data, so that a package can be
// checked while it downloads and before tar ever sees it. Pure: bytes in,
// members out; no files, no programs.
//
// The reader is deliberately narrower than tar: whatever it cannot read the
// way tar would (a bad checksum, a malformed number or extended record, a
// size on a member that carries no data, a global header that renames
// members, a stream that ends inside a block) breaks the whole stream rather
// than being skipped, so a member tar would extract is never one the reader
// did not see.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorl_duvu::core::tar_reader {

// One member as tar takes it.
struct Member {
    // The pax "GNU.sparse.name" or "path" record, or a GNU long name (never
    // both: that breaks the stream), else the ustar prefix and name; cut at
    // the first NUL as tar does.
    std::string name;
    // The pax "linkpath" record or a GNU long link name (never both), else
    // the link field.
    std::string link;
    // The header's type flag ('0' or NUL file, '1' hard link, '2' symbolic
    // link, '5' folder, others as found).
    char type = '0';
    // The mode field (permission, setuid, setgid and sticky bits).
    std::uint64_t mode = 0;
    // Bytes of data after the header (a pax "size" record wins).
    std::uint64_t size = 0;
    // An old GNU sparse header or pax "GNU.sparse.*" records: tar would
    // rebuild the file from a map rather than take the data as it is.
    bool sparse = false;
};

// How far a stream was read.
enum class Status {
    // Every header was read and the stream ended at a member boundary, at
    // the end-of-archive blocks or after them (an empty stream is broken).
    complete,
    // Something tar might read otherwise, or not at all.
    broken,
};

class Reader {
public:
    using OnMember = std::function<void(const Member&)>;
    // A piece of the data of the member last given to `on_member`, in order;
    // never the padding after it.
    using OnData = std::function<void(std::string_view)>;

    // Extended records (pax or GNU long names) larger than this break the
    // stream: they are held in memory until their member's header.
    static constexpr std::size_t kMaxExtensionBytes = 1 << 20;

    explicit Reader(OnMember on_member, OnData on_data = {});

    // The next bytes of the stream; `on_member` is called for each member
    // header completed by them, in order. Never throws for any input (only
    // what `on_member` throws comes out); once broken, input is ignored.
    void feed(std::string_view bytes);
    // The stream ended.
    Status finish();
    bool broken() const { return phase_ == Phase::broken; }
    // Past the end-of-archive blocks: tar reads nothing after them.
    bool ended() const { return phase_ == Phase::end; }

private:
    enum class Phase { header, data, extension, sparse_map, after_zero_block, end, broken };
    enum class Extension { none, pax, global, long_name, long_link };

    void take_block(const unsigned char* block);
    void header(const unsigned char* block);
    void member(const unsigned char* block, char type, std::uint64_t size);
    void extension_done();
    void skip_data(std::uint64_t size);

    OnMember on_member_;
    OnData on_data_;
    Phase phase_ = Phase::header;
    unsigned char block_[512] = {};
    std::size_t filled_ = 0;
    bool any_block_ = false;  // whether a whole block was ever read
    std::uint64_t skip_ = 0;  // data bytes (with padding) still to pass in Phase::data
    std::uint64_t data_ = 0;  // of those, the member's own (without padding)

    Extension extension_ = Extension::none;
    std::uint64_t extension_size_ = 0;
    std::string extension_bytes_;

    // What the extended headers before the next member said.
    struct Pending {
        bool pax = false, long_name = false, long_link = false, sparse = false;
        std::string gnu_name, gnu_link;
        std::optional<std::string> path, linkpath, sparse_name;
        std::optional<std::uint64_t> size;
    } pending_;
    std::uint64_t sparse_size_ = 0;  // data after an old GNU sparse header's map
};

// Reads a whole tar stream held in memory; the members go to `on_member`.
Status read(std::string_view tar, const Reader::OnMember& on_member);

}  // namespace vorl_duvu::core::tar_reader
