// Versions and ranges from manifests, the registry and the command line:
// parsing, ordering, range checks and bumps. The input is up to three texts
// separated by line feeds: a version, a second version or range, a bump kind.

#include <compare>
#include <string>

#include "core/error.hpp"
#include "core/semver.hpp"
#include "target.hpp"

using namespace vorl_duvu;
namespace semver = core::semver;

ZUVU_FUZZ_TARGET(semver) {
    const auto parts = fuzz::pieces(input, '\n');
    const std::string_view a = parts[0];
    const std::string_view b = parts.size() > 1 ? parts[1] : std::string_view();
    const std::string_view kind = parts.size() > 2 ? parts[2] : std::string_view("patch");

    fuzz::expect(semver::cmp(a, a) == std::strong_ordering::equal, "a version equals itself");
    const auto ab = semver::cmp(a, b);
    const auto ba = semver::cmp(b, a);
    fuzz::expect((ab < 0 && ba > 0) || (ab > 0 && ba < 0) || (ab == 0 && ba == 0), "ordering is antisymmetric");
    (void)semver::cmp_prerelease(a, b);
    (void)semver::range_includes(b, a);
    (void)semver::range_includes(a, b);

    const auto version = semver::parse(a);
    if (version)
        for (const std::string_view op : {"", "~", "^"})
            fuzz::expect(semver::range_includes(std::string(op).append(a), a) == true,
                         "a range built on a version includes that version");
    std::string next;
    try {
        next = semver::bump(a, kind);
    } catch (const Error&) {
        return;
    }
    fuzz::expect(version.has_value(), "only a valid version is bumped");
    fuzz::expect(semver::parse(next).has_value(), "a bump gives a valid version");
    if (!semver::parse(kind)) fuzz::expect(semver::cmp(next, a) > 0, "a bump orders above the current version");
}
