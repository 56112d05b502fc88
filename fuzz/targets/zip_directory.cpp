// The zip archive a repository clone downloads: the completeness test and the
// central-directory inspection that decides whether `unzip` may unpack it.
// When the inspection lets an archive through, it is unpacked for real into a
// sandbox folder, and nothing may appear outside that folder.

#include <fcntl.h>
#include <filesystem>
#include <string>

#include "commands/repo/working_copy.hpp"
#include "core/fs.hpp"
#include "target.hpp"

using namespace vorl_duvu;
namespace repo = commands::repo;
namespace stdfs = std::filesystem;

ZUVU_FUZZ_TARGET(zip_directory) {
    static const stdfs::path root = fuzz::scratch_folder("zip");
    const stdfs::path archive = root / "in.zip";
    core::fs::write_file(archive, input);
    (void)repo::zip_looks_complete(archive);
    const auto directory = repo::read_zip_directory(archive);
    if (!directory || directory->unsafe || directory->entries == 0) return;
    // Every central record takes at least 46 bytes of the file.
    fuzz::expect(directory->entries <= input.size() / 46, "no more entries than the file can hold");

    const stdfs::path box = root / "box";
    stdfs::create_directory(box);
    {
        const core::fs::Fd folder(::open(box.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        (void)repo::run_unzip("-oq", archive, folder.get());
    }
    fuzz::expect_only_box_written(root, archive, box);
}
