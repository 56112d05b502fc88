// Package tarballs from the registry or a user's folder: the safety check
// that runs before anything is unpacked. The input is the tar stream, which
// is gzip-compressed here, so mutations land on the headers rather than on
// the compression. Fed in two pieces, as a download arrives, the check must
// find what it finds in the whole file. When it lets an archive through, the
// archive is unpacked for real the way install does, into a sandbox folder,
// and nothing may appear outside that folder.

#include <filesystem>
#include <string>

#include <zlib.h>

#include "commands/pkg/install/extract.hpp"
#include "core/archive_safety.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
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

    namespace safety = core::archive_safety;
    const std::string tgz = core::fs::read_file(archive);
    const safety::Findings whole = safety::inspect(tgz);
    safety::Inspection pieces;
    const std::size_t cut = input.empty() ? 0 : static_cast<unsigned char>(input.back()) * tgz.size() / 256;
    pieces.feed(std::string_view(tgz).substr(0, cut));
    pieces.feed(std::string_view(tgz).substr(cut));
    const safety::Findings fed = pieces.finish();
    fuzz::expect(fed.readable == whole.readable && fed.problems == whole.problems,
                 "the check finds the same in pieces as in the whole file");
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
