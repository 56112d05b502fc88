// A package folder's manifest as a user or a downloaded package wrote it:
// the reader and the local checks every packaging verb runs. The input is the
// manifest file's bytes; the checks may read the folder but never write in it.

#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/manifest.hpp"
#include "target.hpp"

using namespace vorl_duvu;
namespace manifest = core::manifest;
namespace stdfs = std::filesystem;

ZUVU_FUZZ_TARGET(manifest) {
    // One folder for the whole run; each input replaces its manifest.
    static const stdfs::path dir = fuzz::scratch_folder("manifest");
    core::fs::write_file(dir / "package.json", input);
    manifest::Manifest read;
    try {
        read = manifest::Manifest::read_from(dir);
    } catch (const Error&) {
        return;
    }
    fuzz::expect(read.file_name == "package.json", "the manifest comes from package.json");
    fuzz::expect(core::json::parse(read.to_json_string()) == read.raw, "the manifest's JSON reads back");
    (void)read.slug();
    (void)read.version();
    (void)manifest::validate_local(dir, read);

    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(dir)) ++entries;
    fuzz::expect(entries == 1, "the checks write nothing in the package folder");

    read.set_str("version", "1.0.0");
    fuzz::expect(!read.raw.is_object() || read.version() == "1.0.0", "a set string reads back");
}
