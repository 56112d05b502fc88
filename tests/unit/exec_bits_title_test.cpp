/*
 * Checks two pure lookups against fixed tables: which paths of a module folder should carry the
 * executable bit, and how a slug turns into a display title. The first takes a folder on disk and
 * a parsed manifest, so its tests build a scratch folder or leave it empty to isolate the
 * manifest's part. The second needs only strings.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/exec_bits.hpp"
#include "core/title.hpp"
#include "support/scratch_dir.hpp"

namespace vorl_duvu {
namespace {

using Targets = std::vector<std::string>;

Json manifest(std::string_view text) { return core::json::parse(text); }

TEST(ExecBitTargets, BinProgramsAndNamedScriptsSortedOnce) {
    test::ScratchDir dir("exec-");
    test::write_bytes(dir.path() / "bin/tool", "#!/bin/sh\n");
    test::write_bytes(dir.path() / "bin/Tool.sh", "#!/bin/sh\n");
    test::write_bytes(dir.path() / "bin/lib/inner", "x");
    test::write_bytes(dir.path() / "target", "x");
    // The link text is resolved from bin, so this reaches the target file one level up and counts
    // as a program; the dangling link and the nested bin/lib/inner do not.
    std::filesystem::create_symlink("../target", dir.path() / "bin/linked");
    std::filesystem::create_symlink("../missing", dir.path() / "bin/dangling");

    // Neither script exists on disk, yet both are expected, without their "./". The order is by
    // byte, so "bin/Tool.sh" comes before "bin/linked".
    EXPECT_EQ(core::lint::exec_bit_targets(
                  dir.path(), manifest(R"({"scripts":{"install":"./install.sh","uninstall":"./uninstall.sh"}})")),
              (Targets{"bin/Tool.sh", "bin/linked", "bin/tool", "install.sh", "uninstall.sh"}));
    // A script already found in bin appears once.
    EXPECT_EQ(core::lint::exec_bit_targets(dir.path(), manifest(R"({"scripts":{"install":"bin/tool"}})")),
              (Targets{"bin/Tool.sh", "bin/linked", "bin/tool"}));
}

TEST(ExecBitTargets, ScriptValuesThatNameNoFile) {
    test::ScratchDir dir("exec-");
    // The folder stays empty, so each expected path comes from the manifest alone. Repeated "./"
    // prefixes go, and a value left empty, holding a space or not a string gives nothing.
    const std::pair<std::string, Targets> cases[] = {
        {R"({"scripts":{"install":"././setup.sh"}})", {"setup.sh"}},
        {R"({"scripts":{"install":"install.sh"}})", {"install.sh"}},
        {R"({"scripts":{"install":"./"}})", {}},
        {R"({"scripts":{"install":""}})", {}},
        {R"({"scripts":{"install":"sh ./install.sh"}})", {}},
        // Only the space counts as a blank; a tab keeps the value a file name.
        {R"({"scripts":{"install":"a\tb"}})", {"a\tb"}},
        {R"({"scripts":{"install":7}})", {}},
        {R"({"scripts":"./install.sh"})", {}},
        {R"({"bin":{"x":"./x"}})", {}},
        {R"([])", {}},
    };
    for (const auto& [json, expected] : cases)
        EXPECT_EQ(core::lint::exec_bit_targets(dir.path(), manifest(json)), expected) << json;
}

TEST(HumanizeTitle, WordsSpecialFormsAndUnicodeCase) {
    // Runs of separators collapse and those at the ends vanish. Special words match in any case,
    // and upper-casing a first letter may lengthen it, as "ß" becomes "SS".
    const std::pair<std::string, std::string> cases[] = {
        {"usb-c-hub", "USB C Hub"},
        {"kicad_pcb-tools", "KiCad PCB Tools"},
        {"--my  3d__ui-", "My 3D UI"},
        {"LBR-viewer", "Library Viewer"},
        {"ßtraße", "SStraße"},
        {"élan-vital", "Élan Vital"},
        {"HELLO", "Hello"},
        {"vorl-usb-hub", "Vorl USB Hub"},
        {"KICAD-lbr-tools", "KiCad Library Tools"},
        {"io-board_api-cli-hmi-eda", "IO Board API CLI HMI EDA"},
        // Only whole words are special; digits and dots stay.
        {"usbc-apis", "Usbc Apis"},
        {"esp32-c3 rev2.0-notes", "Esp32 C3 Rev2.0 Notes"},
        {"", ""},
        {"- _", ""},
    };
    for (const auto& [slug, title] : cases) EXPECT_EQ(core::humanize_title(slug), title) << slug;
    EXPECT_EQ(core::humanize_token(""), "");
}

}  // namespace
}  // namespace vorl_duvu
