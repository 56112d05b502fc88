// The desktop bridge client: `vorl-bridge` run once per call, its JSON answer judged.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/library/library.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::library {

namespace {

// Runs the bridge program once per call and turns what it printed into a JSON answer or a thrown
// Error. A verb goes through bridge_call, which lays out the command line, then bridge_raw, which
// runs it, then judge_bridge_output, which parses and judges the text. single_bridge_target takes
// the same path with a plain "targets" call. No state is kept between calls.
constexpr const char* kBridge = "vorl-bridge";

// Either marker is enough: {"status":"done","success":true} passes on the second test, while an
// object with neither marker counts as a failure.
bool reports_success(const Json& answer) {
    if (!answer.is_object()) return false;
    if (const auto status = core::json::get_string(answer, "status"); status == "ok") return true;
    return is_true(core::json::read::member(answer, "success"));
}

}  // namespace

bool is_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

// The result refers into `value` itself, so it must not outlive it.
const Json& inner(const Json& value) {
    if (value.is_object())
        if (const auto it = value.find("data"); it != value.end() && it->is_object()) return *it;
    return value;
}

Json judge_bridge_output(std::string_view out, const std::vector<std::string>& args) {
    const std::string text = core::text::lossy_utf8(out);
    const auto parsed = core::json::try_parse(core::text::trim(text));
    if (!parsed) throw Error(fmt::format("vorl-bridge returned non-JSON: {}", core::text::take_chars(text, 300)));
    if (reports_success(*parsed)) return *parsed;
    // Index 4 is where bridge_call puts the verb, after two option pairs; keep the two in step.
    // The one-element {"targets"} call falls back to the word "verb".
    const std::string verb = args.size() >= 5 ? args[4] : "verb";
    const std::string answer = core::json::to_compact(*parsed);
    throw Error(fmt::format("vorl-bridge {} failed: {}", verb, core::text::take_chars(answer, 400)));
}

Json bridge_raw(const std::vector<std::string>& args) {
    // Declared outside the try so that judging happens after it: a failed answer must not be
    // reported as a missing program.
    core::process::Result result;
    try {
        result = core::process::run_helper(kBridge, args);
    } catch (const Error& e) {
        throw Error(fmt::format(
            "vorl-bridge is not installed or not on PATH ({}); `library install` drives desktop KiCad through it. "
            "Install Vorl Bridge on the desktop and its CLI in this container, or use `library export` and carry the "
            "bundle yourself",
            e.message()));
    }
    // Its standard error and exit status say nothing the answer does not.
    return judge_bridge_output(result.out, args);
}

Json bridge_call(const std::string& target, const std::string& verb, const Json& args) {
    return bridge_raw(
        {"--target", target, "--ai-thread", "zuvu-zuzi library install", verb, core::json::to_compact(args)});
}

std::string single_bridge_target() {
    // A missing "targets" array and entries without a text name both add nothing, so they can end
    // in the "no desktop" error.
    const Json answer = bridge_raw({"targets"});
    std::vector<std::string> names;
    if (const Json* targets = core::json::read::array(&answer, "targets"))
        for (const Json& entry : *targets)
            if (auto name = core::json::read::text(&entry, "name")) names.push_back(std::move(*name));
    if (names.empty())
        throw Error(
            "no desktop is connected via Vorl Bridge; `library install` needs one (export + copy the bundle by hand "
            "otherwise: `library export`)");
    if (names.size() > 1)
        throw Error(
            fmt::format("{} desktops connected; pick one with --target: {}", names.size(), fmt::join(names, ", ")));
    return names.front();
}

}  // namespace vorl_duvu::commands::library
