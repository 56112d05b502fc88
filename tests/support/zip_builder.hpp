#pragma once
// Zip archives built in the test, stored (no compression), so a fixture shows
// exactly which entries it holds: folders ("name/"), files, and entries with a
// Unix mode of their own (a symbolic link is mode 0120777 with its target as
// the data).
//
//   auto zip = vorl_duvu::test::make_zip({{"wrap/", ""}, {"wrap/a.txt", "A"}});
//   auto link = vorl_duvu::test::make_zip({{"evil", "/etc", 0120777}});

#include <optional>
#include <string>
#include <vector>

namespace vorl_duvu::test {

struct ZipEntry {
    std::string name;
    std::string data;
    std::optional<unsigned> unix_mode{};  // absent: 0644 for files, 0755 for folders
    unsigned host = 3;                    // the "made by" host byte: 3 Unix, 2 VMS, 5 Atari, 16 BeOS, 30 AtheOS
    unsigned method = 0;                  // compression method as stored; `data` is taken as already compressed
    // A Unicode path extra field (0x7075) naming the entry this way, in the
    // local header and the directory; its CRC is the raw name's unless
    // `unicode_crc_of` names other bytes (a field that no longer matches).
    std::optional<std::string> unicode_name{};
    std::optional<std::string> unicode_crc_of{};
    unsigned flags = 0;   // the general purpose flags (bit 11: the name is UTF-8)
    std::string extra{};  // further extra fields, after the one above, in both headers
};

// One Unicode path extra field (0x7075) as `unzip` reads it: `version`, the
// CRC of `crc_of`, then `name`.
std::string unicode_path_field(const std::string& name, const std::string& crc_of, unsigned version = 1);

// The whole archive; the empty list gives the 22-byte empty archive.
std::string make_zip(const std::vector<ZipEntry>& entries);

}  // namespace vorl_duvu::test
