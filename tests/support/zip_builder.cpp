/*
 * Builds a zip archive byte by byte in memory. Each entry adds a local header with its data to one
 * string and a matching record to another; the directory follows the entries, and the end record
 * closes the archive. Nothing checks that the fields agree with each other, so a test can describe
 * odd entries.
 */
#include "support/zip_builder.hpp"

#include <cstdint>
#include <zlib.h>

namespace vorl_duvu::test {

namespace {

void put(std::string& out, std::uint64_t value, int width) {
    // Lowest byte first, as zip requires: 0x04034b50 in four bytes gives 50 4b 03 04. Higher bytes
    // beyond `width` are dropped.
    for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

std::string unicode_path_field(const std::string& name, const std::string& crc_of, unsigned version) {
    std::string field;
    put(field, 0x7075, 2);
    // The length counts what follows it: one version byte, four CRC bytes and the name, so 10 for
    // "a.txt".
    put(field, 5 + name.size(), 2);
    put(field, version, 1);
    put(field, crc32(0, reinterpret_cast<const Bytef*>(crc_of.data()), static_cast<uInt>(crc_of.size())), 4);
    return field + name;
}

std::string make_zip(const std::vector<ZipEntry>& entries) {
    std::string body, directory;
    for (const auto& e : entries) {
        const bool folder = !e.name.empty() && e.name.back() == '/';
        // These defaults include the file type bits; a mode given by the entry is used as it is
        // and must bring its own.
        const unsigned mode = e.unix_mode.value_or(folder ? 040755 : 0100644);
        const auto crc = crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()));
        std::string extra;
        if (e.unicode_name) extra = unicode_path_field(*e.unicode_name, e.unicode_crc_of.value_or(e.name));
        extra += e.extra;
        // Taken before the local header is appended, because the directory record must point at
        // that header's first byte.
        const std::size_t offset = body.size();
        put(body, 0x04034b50, 4);
        put(body, 10, 2);  // version needed
        put(body, e.flags, 2);
        put(body, e.method, 2);
        put(body, 0, 4);   // time, date
        put(body, crc, 4);
        // Compressed and uncompressed size are both the length of `data`.
        put(body, e.data.size(), 4);
        put(body, e.data.size(), 4);
        put(body, e.name.size(), 2);
        put(body, extra.size(), 2);
        body += e.name;
        body += extra;
        body += e.data;

        put(directory, 0x02014b50, 4);
        // The host is the high byte: host 3 gives 0x031e.
        put(directory, (e.host << 8) | 0x1e, 2);  // made by
        put(directory, 10, 2);
        put(directory, e.flags, 2);
        put(directory, e.method, 2);
        put(directory, 0, 4);
        put(directory, crc, 4);
        put(directory, e.data.size(), 4);
        put(directory, e.data.size(), 4);
        put(directory, e.name.size(), 2);
        put(directory, extra.size(), 2);
        put(directory, 0, 2);  // comment
        put(directory, 0, 2);  // disk
        put(directory, 0, 2);  // internal attributes
        // The Unix mode fills the upper 16 bits, so 0100644 gives 0x81a40000; 0x10 is the DOS
        // folder attribute.
        put(directory, (static_cast<std::uint64_t>(mode) << 16) | (folder ? 0x10 : 0), 4);
        put(directory, offset, 4);
        directory += e.name;
        directory += extra;
    }
    std::string out = body + directory;
    put(out, 0x06054b50, 4);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, entries.size(), 2);
    put(out, entries.size(), 2);
    put(out, directory.size(), 4);
    // The directory starts right after the entries, so its offset is the size of `body`.
    put(out, body.size(), 4);
    put(out, 0, 2);
    return out;
}

}  // namespace vorl_duvu::test
