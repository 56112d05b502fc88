// The component checks (assets, layouts, distributors, the 3D viewer's
// settings, schematic sheets) and the 3D model budget every package obeys.

#include <fstream>
#include <limits>

#include <fmt/format.h>
#include <sys/stat.h>

#include "commands/pkg/lint/checks.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pkg::lint {

namespace text = core::text;
namespace read = core::json::read;

namespace {

// Gates the four component checks below, which return no findings for other package types.
// check_heavy_glb does not call it, so the model budget applies whatever the type is.
bool is_component(const Context& ctx) { return ctx.type() == "component"; }

// An empty result is not an error, and the callers depend on that: check_component_assets sends a
// component without a kind to asset_check, and check_distributors handles it as if the kind were
// "component".
std::optional<std::string> kind(const Context& ctx) { return core::json::get_string(ctx.raw(), "kind"); }

// The comparison is exact, so callers must pass paths that are already lower-cased, together with
// lower-case suffixes.
bool any_ends_with(const std::vector<std::string>& lowered, std::initializer_list<std::string_view> suffixes) {
    for (const auto& path : lowered)
        for (const auto suffix : suffixes)
            if (text::ends_with(path, suffix)) return true;
    return false;
}

// Each missing asset adds its own finding, so one component can collect several. Only the lack of
// any 3D source is an error; the other gaps are warnings.
Findings asset_check(const Context& ctx) {
    Findings out;
    const Json* partial = ctx.member("confirmed_partial_component");
    // Only a JSON boolean true opts out. The string "true" or the number 1 leaves all the checks
    // below in force.
    if (partial && partial->is_boolean() && partial->get<bool>()) return out;
    std::vector<std::string> lowered;
    // Lower-casing once here lets a file such as PART.GLB satisfy the ".glb" test without
    // repeating the work for each suffix list.
    for (const auto& rel : ctx.shipped()) lowered.push_back(text::ascii_lower(rel));
    if (!any_ends_with(lowered, {".kicad_sym"}))
        out.push_back(warning_finding(
            "component has no schematic symbol (.kicad_sym): the wiki page won't show the symbol viewer."));
    if (!any_ends_with(lowered, {".kicad_mod"}))
        out.push_back(warning_finding(
            "component has no PCB footprint (.kicad_mod): the wiki page won't show the footprint viewer."));
    // There are three outcomes: a .glb gives no finding, a .step or .stp alone gives a warning
    // because the model can still be converted, and neither gives the error.
    if (!any_ends_with(lowered, {".glb"})) {
        if (any_ends_with(lowered, {".step", ".stp"}))
            out.push_back(warning_finding(
                "component has a STEP model but no .glb: the wiki 3D viewer needs GLB. Convert it (e.g. via a "
                "STEP-to-GLB converter) before publishing."));
        else
            out.push_back(
                error_finding("component has no 3D source (.glb or .step/.stp): components must ship a 3D model."));
    }
    if (!any_ends_with(lowered, {".kicad_pcb", ".brd"}))
        out.push_back(
            warning_finding("component has no board/layout (.kicad_pcb or .brd): nobody can reproduce or "
                            "re-fab the design from this page."));
    // Both suffixes are needed: "amp.kicad_sch" ends in "_sch", so ".sch" alone would not match
    // it.
    if (!any_ends_with(lowered, {".kicad_sch", ".sch"}))
        out.push_back(
            warning_finding("component has no schematic (.kicad_sch or .sch): the design can't be reviewed "
                            "or reused, only the symbol/footprint can."));
    // Either kind of metadata is enough. The underscore is part of the suffix, so
    // "amp_symbol.json" counts while a bare "symbol.json" does not.
    if (!any_ends_with(lowered, {"_footprint.json", "_symbol.json"}))
        out.push_back(warning_finding(
            "component has no footprint/symbol metadata (<name>_footprint.json / <name>_symbol.json): per-pad "
            "wire-attach data rides this, so importers can't place it programmatically."));
    return out;
}

// Looks for a layout by the shape of the JSON rather than by file name. One well-formed layout
// anywhere settles the check; otherwise the result is a single warning, worded by whether any near
// misses were seen.
Findings layout_check(const Context& ctx) {
    std::vector<std::string> problems;
    for (const auto& rel : ctx.shipped()) {
        const std::string lower = text::ascii_lower(rel);
        if (!text::ends_with(lower, ".json")) continue;
        const auto body = read_text(ctx.dir() / rel);
        if (!body) continue;
        const auto doc = core::json::try_parse(*body);
        if (!doc) {
            // Without a parsed document there are no keys to look at, so the path is the only hint
            // that a layout was meant. The whole relative path is searched, so "layouts/main.json"
            // counts too.
            if (lower.find("layout") != std::string::npos) problems.push_back(rel + ": unparseable JSON");
            continue;
        }
        const Json* molecules = read::member(*doc, "molecules");
        const Json* wires = read::member(*doc, "wires");
        // Ordinary JSON files have neither key and must not be reported as broken layouts. Having
        // just one of the two is enough to treat the file as an attempted layout.
        if (!molecules && !wires) continue;
        // Returning here drops the problems gathered from earlier files, so a stray bad file does
        // not matter once a good layout is found.
        if (molecules && molecules->is_object() && wires && wires->is_array()) return {};
        // This case is tested before the missing-key case, so a file with a molecules array and no
        // wires gets the more specific message about the array.
        if (molecules && molecules->is_array())
            problems.push_back(rel +
                               ": molecules must be a JSON object keyed by instance name (the 3D editor format), "
                               "not an array");
        else if (!molecules || !wires)
            problems.push_back(rel +
                               ": a layout needs BOTH molecules (object keyed by instance name) and wires "
                               "(array)");
        else
            problems.push_back(rel +
                               ": molecules must be an object keyed by instance name and wires an array (the 3D "
                               "editor format)");
    }
    // Reports the near misses together, so the user sees why a file was rejected instead of being
    // told that no layout exists.
    if (!problems.empty())
        return {warning_finding(
            fmt::format("found layout-like file(s) that failed shape validation: {} -- the server will warn "
                        "PROJECT_MISSING_LAYOUT with the same diagnosis; re-export from the 3D editor",
                        text::join(problems, "; ")))};
    return {
        warning_finding("project ships no layout JSON (the 3D-editor molecules-and-wires shape): the server will warn "
                        "PROJECT_MISSING_LAYOUT; export the layout from the 3D editor and include it.")};
}

}  // namespace

Findings check_component_assets(const Context& ctx) {
    if (!is_component(ctx)) return {};
    const auto k = kind(ctx);
    // An empty optional compares unequal to both strings, so a component without a kind falls
    // through to asset_check.
    if (k == "project" || k == "board") return layout_check(ctx);
    return asset_check(ctx);
}

Findings check_distributors(const Context& ctx) {
    if (!is_component(ctx)) return {};
    const auto k = kind(ctx);
    if (k && *k != "component") return {};
    const Json* component = ctx.member("component");
    // Declared outside the block below because component may point into this document; it has to
    // live until the links have been read.
    std::optional<Json> page;
    if (!component) {
        // page.json is read only when the manifest itself has no component entry, so the manifest
        // wins and the two are not merged.
        if (const auto body = read_text(ctx.dir() / "page.json")) page = core::json::try_parse(*body);
        if (page) component = read::member(*page, "component");
    }
    // With no component entry in either place there is nothing to judge. An entry that merely
    // lacks distributor_links does go on, and is reported for all three names.
    if (!component) return {};
    const Json* links = read::member(*component, "distributor_links");
    // Links of the wrong type, such as an array, are handled like absent links.
    if (links && !links->is_object()) links = nullptr;
    // Decides whether the author has answered for a distributor. A boolean false means "not
    // carried there" and counts as an answer, while true gives no part number and does not. A
    // string counts only if something is left after trimming; other types do not count.
    const auto provided = [&](std::string_view key) {
        const Json* value = read::member(links, key);
        if (!value) return false;
        if (value->is_boolean()) return !value->get<bool>();
        return value->is_string() && !text::trim(value->get<std::string>()).empty();
    };
    std::vector<std::string> missing;
    if (!provided("digikey")) missing.emplace_back("digikey");
    if (!provided("mouser")) missing.emplace_back("mouser");
    // Either of these two keys satisfies the requirement, and only "lcsc" is named when both are
    // absent. For example, {"digikey": "ABC-1", "mouser": false} leaves just "lcsc" in the list.
    if (!provided("lcsc") && !provided("jlcpcb")) missing.emplace_back("lcsc");
    if (missing.empty()) return {};
    return {warning_finding(fmt::format(
        "component is missing distributor number(s): {} (component.distributor_links). Sourcing tools (BOM panels, "
        "parts search) key on these; add each real distributor part number, or set a distributor to false ONLY when "
        "the part is genuinely not carried there (e.g. \"mouser\": false)",
        text::join(missing, ", ")))};
}

Findings check_viewer_3d(const Context& ctx) {
    if (!is_component(ctx)) return {};
    const Json* viewer = read::member(ctx.member("component"), "viewer_3d");
    if (!viewer || !viewer->is_object()) return {};
    Findings out;
    if (viewer->contains("shadow"))
        out.push_back(warning_finding(
            "component.viewer_3d.shadow is not a supported key and is ignored; the key is `shadows` (plural). The "
            "supported set is: ground, animate, loop, repeat, shadows."));
    // The type is what matters here, not the wording: "true" as a string is reported just as
    // "false" is.
    for (const char* key : {"ground", "animate", "loop", "shadows"})
        if (const auto value = read::text(viewer, key))
            out.push_back(warning_finding(fmt::format(
                "component.viewer_3d.{} is the string \"{}\", not a boolean -- a non-empty string is truthy, so this "
                "silently does the opposite of \"false\". Use a real JSON boolean.",
                key, *value)));
    // An absent repeat is fine. When present it must convert to a count of at most 10, so 10
    // passes and 11 is reported.
    if (const Json* repeat = read::member(viewer, "repeat")) {
        const auto count = core::json::as_count(*repeat);
        if (!count || *count > 10)
            out.push_back(warning_finding(
                "component.viewer_3d.repeat must be an integer 0-10 (0 means loop forever); anything else is "
                "ignored."));
    }
    return out;
}

// Compares the manifest with the rendered files in both directions: first each entry must have its
// file, then files numbered past the last entry are reported.
Findings check_sheets(const Context& ctx) {
    if (!is_component(ctx)) return {};
    const auto body = read_text(ctx.dir() / "render/manifest.json");
    // A component without a render manifest gets no finding; only a manifest that exists is held
    // to its contents.
    if (!body) return {};
    const auto doc = core::json::try_parse(*body);
    if (!doc)
        return {warning_finding(
            "SHEETS_MANIFEST_MISMATCH: render/manifest.json is not valid JSON; the schematic viewer cannot read it.")};
    const Json* sheets = read::array(&*doc, "sheets");
    if (!sheets || sheets->empty()) return {};
    // Numbers start at zero and are padded to at least three digits: entry 0 is sheet-000.svg and
    // entry 12 is sheet-012.svg. Both loops below rely on this one format.
    const auto sheet_path = [](std::size_t i) { return fmt::format("render/sheet-{:03}.svg", i); };
    Findings out;
    for (std::size_t i = 0; i < sheets->size(); ++i) {
        const std::string expected = sheet_path(i);
        if (path_exists(ctx.dir() / expected)) continue;
        // The label serves only to make the message readable. An entry that is not a string still
        // needs its file, and is shown as "?".
        const Json& label = (*sheets)[i];
        out.push_back(warning_finding(fmt::format(
            "SHEETS_MANIFEST_MISMATCH: render/manifest.json sheets[{}] (\"{}\") has no matching {}; the Schematics "
            "section will render a gap there.",
            i, label.is_string() ? label.get<std::string>() : "?", expected)));
    }
    // Starts at the first number without an entry and stops at the first file that does not exist.
    // With three entries and files 003, 004 and 006 on disk, it reports 003 and 004 and ends at
    // 005.
    for (std::size_t k = sheets->size(); path_exists(ctx.dir() / sheet_path(k)); ++k)
        out.push_back(warning_finding(
            fmt::format("SHEETS_MANIFEST_MISMATCH: render/sheet-{:03}.svg exists but sheets[] has only {} entries; it "
                        "will not be labeled or shown.",
                        k, sheets->size())));
    return out;
}

// ---- 3D models ---------------------------------------------------------------

std::optional<std::uint64_t> declared_vertices(const Json& gltf) {
    const Json* accessors = read::array(&gltf, "accessors");
    const Json* meshes = read::array(&gltf, "meshes");
    // No result means the total cannot be worked out, which is different from a total of zero for
    // a model whose meshes add nothing.
    if (!accessors || !meshes) return std::nullopt;
    // Adds the count of the POSITION accessor for each primitive. Primitives with 1500 and 500
    // positions give 2000, and an accessor used by two primitives is counted twice.
    std::uint64_t sum = 0;
    for (const auto& mesh : *meshes) {
        const Json* primitives = read::array(&mesh, "primitives");
        if (!primitives) continue;
        for (const auto& primitive : *primitives) {
            const Json* position = read::member(read::member(&primitive, "attributes"), "POSITION");
            const auto index = position ? core::json::as_count(*position) : std::nullopt;
            // The index comes from the model file, so it must be checked against the array before
            // it is used below. A bad index skips that primitive and keeps the rest of the sum.
            if (!index || *index >= accessors->size()) continue;
            const std::uint64_t count = read::count(&(*accessors)[*index], "count").value_or(0);
            // A hostile model can declare counts that overflow; the sum stays at the top.
            sum = count > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                          : sum + count;
        }
    }
    return sum;
}

std::optional<GlbStats> glb_stats(const stdfs::path& path) {
    struct stat st;
    // A directory can also have a name ending in .glb, so anything but a regular file is turned
    // away before it is opened.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // From here on the size is known, so each later failure returns stats with vertices left empty
    // instead of returning nothing.
    GlbStats stats{static_cast<std::uint64_t>(st.st_size), std::nullopt};
    // Covers the 12-byte GLB file header and the 8 bytes that open the first chunk: the magic is
    // at offset 0, the chunk length at 12 and the chunk type at 16.
    unsigned char header[20];
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return stats;
    // The explicit length of 4 is needed because the header bytes are not a null-terminated
    // string.
    if (std::string_view(reinterpret_cast<char*>(header), 4) != "glTF" ||
        std::string_view(reinterpret_cast<char*>(header) + 16, 4) != "JSON")
        return stats;
    // Builds the little-endian length byte by byte, so the result does not depend on the host's
    // byte order. Bytes 10 02 00 00 in hex give 0x210, or 528. Widening before the shift keeps the
    // top byte out of the sign bit of an int.
    const std::uint64_t chunk = std::uint64_t(header[12]) | std::uint64_t(header[13]) << 8 |
                                std::uint64_t(header[14]) << 16 | std::uint64_t(header[15]) << 24;
    // Must come before the allocation below: it keeps a false length from requesting more memory
    // than the file's own size. The sum is done in 64 bits, so it cannot wrap.
    if (20 + chunk > stats.size) return stats;
    std::string data(chunk, '\0');
    // The stream already stands at offset 20 after the header read, which is where the JSON
    // begins.
    if (!in.read(data.data(), static_cast<std::streamsize>(chunk))) return stats;
    if (const auto doc = core::json::try_parse(data)) stats.vertices = declared_vertices(*doc);
    return stats;
}

Findings check_heavy_glb(const Context& ctx) {
    // Both limits are inclusive: a model of exactly 8 MiB with exactly 4,000,000 vertices still
    // passes.
    constexpr std::uint64_t kMaxBytes = 8ull * 1024 * 1024;
    constexpr std::uint64_t kMaxVertices = 4'000'000;
    std::vector<stdfs::path> models;
    walk_tree(
        ctx.dir(), 7,
        [](const std::string& name) {
            return name != ".git" && name != ".vorlpkg" && name != "__MACOSX" && name != "node_modules";
        },
        [&](const stdfs::path& path, const std::string& name) {
            if (text::ends_with(text::ascii_lower(name), ".glb")) models.push_back(path);
        });
    Findings out;
    for (const auto& model : models) {
        const auto stats = glb_stats(model);
        if (!stats) continue;
        // Either limit alone is enough to report a model. An unknown vertex count is not held
        // against it, so a 3 MB file is reported at 5,000,000 declared vertices but not when the
        // count could not be read.
        if (stats->size <= kMaxBytes && !(stats->vertices && *stats->vertices > kMaxVertices)) continue;
        out.push_back(warning_finding(fmt::format(
            "HEAVY_GLB: {} is {:.1f} MB with {} declared vertices, over the web budget (8 MB / 4M vertices); the page "
            "will render it click-to-load instead of inline. Decimate or compress it for an inline viewer.",
            shown_path(ctx.dir(), model), static_cast<double>(stats->size) / 1048576.0,
            stats->vertices ? std::to_string(*stats->vertices) : std::string("unknown"))));
    }
    return out;
}

}  // namespace vorl_duvu::commands::pkg::lint
