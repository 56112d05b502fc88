// Helpers of the fuzz targets, shared by the fuzzer build and the replayer.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "target.hpp"

namespace vorl_duvu::fuzz {

void expect(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "fuzz property violated: %s\n", what);
    std::abort();
}

std::vector<std::string_view> pieces(std::string_view input, char separator) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = input.find(separator);
        out.push_back(input.substr(0, at));
        if (at == std::string_view::npos) return out;
        input.remove_prefix(at + 1);
    }
}

namespace {

std::vector<std::filesystem::path> scratch_folders;

void remove_scratch_folders() {
    std::error_code ignored;
    for (const auto& folder : scratch_folders) std::filesystem::remove_all(folder, ignored);
}

}  // namespace

std::filesystem::path scratch_folder(std::string_view name) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zuvu-fuzz-").string();
    pattern.append(name).append("-XXXXXX");
    expect(::mkdtemp(pattern.data()) != nullptr, "a scratch folder can be made");
    // Gone when the process ends normally; a crash leaves it for a look.
    if (scratch_folders.empty()) std::atexit(remove_scratch_folders);
    scratch_folders.emplace_back(pattern);
    return pattern;
}

void expect_only_box_written(const std::filesystem::path& root, const std::filesystem::path& archive,
                             const std::filesystem::path& box) {
    namespace stdfs = std::filesystem;
    std::size_t entries = 0;
    for (const auto& entry : stdfs::directory_iterator(root)) {
        ++entries;
        expect(entry.path() == archive || entry.path() == box, "the unpacker wrote outside its folder");
    }
    expect(entries == 2, "the scratch folder holds the archive and the box");
    // Unpacked folders may lack the owner's bits that walking and removing need.
    std::error_code ignored;
    stdfs::permissions(box, stdfs::perms::owner_all, stdfs::perm_options::add, ignored);
    for (auto it = stdfs::recursive_directory_iterator(box, ignored); it != stdfs::recursive_directory_iterator();
         it.increment(ignored)) {
        // A link that leads out of the box writes nothing yet, but the next
        // write through it would land outside: as bad as an escaped file.
        if (it->is_symlink(ignored)) {
            const stdfs::path target = stdfs::read_symlink(it->path(), ignored);
            const stdfs::path lands = (target.is_absolute() ? target : it->path().parent_path() / target);
            const stdfs::path inside = lands.lexically_normal().lexically_relative(box);
            expect(!inside.empty() && *inside.begin() != "..", "an unpacked link leads out of its folder");
        } else if (it->is_directory(ignored)) {
            stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add, ignored);
        }
    }
    stdfs::remove_all(box, ignored);
}

}  // namespace vorl_duvu::fuzz
