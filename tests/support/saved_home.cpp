/*
 * Copies a runner's home and temporary folder aside on construction and puts them back on restore,
 * both driven by the same list of pairs.
 */
#include "support/saved_home.hpp"

namespace vorl_duvu::test {

namespace stdfs = std::filesystem;

namespace {

void copy_tree(const stdfs::path& from, const stdfs::path& to) {
    stdfs::create_directories(to);
    // The new top folder has default permissions, so it is given those of `from`.
    stdfs::permissions(to, stdfs::status(from).permissions());
    stdfs::copy(from, to, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
}

}  // namespace

SavedHome::SavedHome(const CliRunner& cli, const std::string& name) : cli_(cli), at_(cli.root() / name) {
    for (const auto& [from, to] : pairs()) copy_tree(from, to);
}

void SavedHome::restore() const {
    // The names are swapped here: the live folder is now the target.
    for (const auto& [to, from] : pairs()) {
        stdfs::remove_all(to);
        copy_tree(from, to);
    }
}

std::vector<std::pair<stdfs::path, stdfs::path>> SavedHome::pairs() const {
    return {{cli_.home(), at_ / "home"}, {cli_.tmp_dir(), at_ / "tmp"}};
}

}  // namespace vorl_duvu::test
