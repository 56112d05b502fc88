#include "core/exec_bits.hpp"

#include <algorithm>
#include <system_error>

#include "core/text.hpp"

namespace vorl_duvu::core::lint {

namespace {

// A script value names a file when, without its leading "./", it is not empty
// and holds no space: `bash install.sh` is a command line, not a file.
void add_script(std::vector<std::string>& targets, const Json* scripts, std::string_view key) {
    const auto value = json::read::text(scripts, key);
    if (!value) return;
    std::string_view rest = *value;
    while (rest.starts_with("./")) rest.remove_prefix(2);
    if (!rest.empty() && rest.find(' ') == std::string_view::npos) targets.emplace_back(rest);
}

}  // namespace

std::vector<std::string> exec_bit_targets(const std::filesystem::path& package_dir, const Json& manifest) {
    namespace fs = std::filesystem;
    std::vector<std::string> targets;
    std::error_code ec;
    fs::directory_iterator it(package_dir / "bin", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code status_ec;
        // is_regular_file follows links: a link to a file counts, a dangling one does not.
        if (!fs::is_regular_file(it->path(), status_ec)) continue;
        targets.push_back("bin/" + text::lossy_utf8(it->path().filename().native()));
    }
    const Json* scripts = json::read::member(manifest, "scripts");
    if (scripts != nullptr && scripts->is_object()) {
        add_script(targets, scripts, "install");
        add_script(targets, scripts, "uninstall");
    }
    std::stable_sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    return targets;
}

}  // namespace vorl_duvu::core::lint
