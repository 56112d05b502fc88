// Package tarballs from the registry or a user's folder: the safety check
// that runs before anything is unpacked. The input is the tar stream, which
// is gzip-compressed here, so mutations land on the headers rather than on
// the compression. When the check lets an archive through, it is unpacked
// for real the way install does, into a sandbox folder, and nothing may
// appear outside that folder.

#include <filesystem>
#include <string>

#include <zlib.h>

#include "commands/pkg/install/extract.hpp"
#include "core/archive_safety.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "target.hpp"

using namespace vorl_duvu;
namespace stdfs = std::filesystem;

namespace {

void write_gzip(const stdfs::path& path, std::string_view bytes) {
    gzFile out = gzopen(path.c_str(), "wb1");
    fuzz::expect(out != nullptr, "the archive can be written");
    if (!bytes.empty()) gzwrite(out, bytes.data(), static_cast<unsigned>(bytes.size()));
    gzclose(out);
}

}  // namespace

ZUVU_FUZZ_TARGET(archive_listing) {
    static const stdfs::path root = fuzz::scratch_folder("tar");
    const stdfs::path archive = root / "in.tgz";
    write_gzip(archive, input);
    try {
        core::archive_safety::assert_safe_archive(archive);
    } catch (const Error&) {
        return;
    }

    const stdfs::path box = root / "box";
    stdfs::create_directory(box);
    core::process::Spec spec;
    spec.argv = commands::pkg::install::extraction_argv(archive, box, commands::pkg::install::tar_is_gnu());
    spec.out = core::process::Stream::discard;
    spec.err = core::process::Stream::discard;
    (void)core::process::run(spec);
    fuzz::expect_only_box_written(root, archive, box);
}
