/*
 * Fetches the registry's widget catalogue and shows all of it or the widgets of one name. `run`
 * copies the list out of the answer, collects pointers to the chosen entries, and stops with a
 * warning when a requested name matches nothing. Otherwise it builds one hint and either emits the
 * answer as JSON or prints text lines built from the pointers. A widget without a text name cannot
 * be found by name, but the full listing still shows it as "?".
 */
#include "commands/widgets.hpp"

#include <fmt/format.h>

#include "cli/parser.hpp"
#include "commands/answer.hpp"
#include "commands/registry.hpp"
#include "core/text.hpp"
#include "hints/hint.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::widgets {

namespace read = core::json::read;

namespace {

// The view points into the widget's own string, so it is valid only while that widget lives
// unchanged.
std::optional<std::string_view> name_of(const Json& widget) {
    const Json* name = read::member(widget, "name");
    if (!name || !name->is_string()) return std::nullopt;
    return std::string_view(name->get_ref<const std::string&>());
}

}  // namespace

// An absent name compares unequal to every text, the empty one included, so nameless widgets never
// match. Duplicates of a name are all returned.
std::vector<const Json*> matching_widgets(const Json& list, std::string_view name) {
    std::vector<const Json*> found;
    if (!list.is_array()) return found;
    for (const auto& widget : list)
        if (name_of(widget) == name) found.push_back(&widget);
    return found;
}

std::vector<std::string_view> registered_names(const Json& list) {
    std::vector<std::string_view> names;
    if (!list.is_array()) return names;
    for (const auto& widget : list)
        if (auto n = name_of(widget)) names.push_back(*n);
    return names;
}

Json widget_list(const Json& answer) {
    const Json* list = read::member(read::member(answer, "data"), "widgets");
    if (!list) list = read::member(answer, "widgets");
    return list && list->is_array() ? *list : Json::array();
}

// A widget named "chart" with attrs "src" and "h" gives "chart  (attrs: src, h)"; with no attrs
// the parentheses end in "attrs: ".
std::string widget_lines(const Json& widget) {
    std::vector<std::string> attrs;
    for (const auto& a : read::strings(&widget, "attrs")) attrs.push_back(core::text::one_line(a));
    // Registry texts on plain lines: each stays on its own line.
    std::string text = fmt::format("{}  (attrs: {})\n", core::text::one_line(name_of(widget).value_or("?")),
                                   core::text::join(attrs, ", "));
    if (auto tag = core::json::get_string(widget, "tag")) text += fmt::format("  {}\n", core::text::one_line(*tag));
    return text;
}

void run(const client::DuvuClient& client, const std::optional<std::string>& name) {
    Json answer = get_ok(client, "/api/widgets");
    // `shown` and the names below point into this copy, so it has to outlive them and stay
    // unmodified. Being a copy, it is untouched when `answer` is moved from later.
    const Json list = widget_list(answer);
    std::vector<const Json*> shown;
    if (name) {
        shown = matching_widgets(list, *name);
        // An unknown name ends the command here with a warning that lists what is registered, for
        // example "registered: a, b", or "(none)" for an empty catalogue.
        if (shown.empty()) {
            const auto names = registered_names(list);
            const std::string registered = names.empty() ? "(none)"
                                                         : core::text::join({names.begin(), names.end()}, ", ");
            print_unavailable(Json{{"name", *name}},
                              hints::Hint::warn("WIDGET_NOT_FOUND", fmt::format("no registered widget named '{}'; "
                                                                                "registered: {}",
                                                                                *name, registered))
                                  .with_cmd("zuvu-zuzi widgets"));
            return;
        }
    } else {
        for (const auto& widget : list) shown.push_back(&widget);
    }

    // Built before the output branches because both use it. The count is that of the chosen
    // widgets, not of the whole catalogue.
    auto hint = hints::Hint::info(
        "WIDGET_TAGS",
        fmt::format("{} registered widget(s). Embed one in any README.md by putting its tag on its own line; src "
                    "paths are repo-relative to a page (/<owner>/<slug>/render/...). Registration lives on "
                    "vorl/widgets",
                    shown.size()));
    if (output::JSON_MODE) {
        output::emit(std::move(answer), {std::move(hint)});
        return;
    }
    std::string text;
    for (const Json* widget : shown) text += widget_lines(*widget);
    output::print_text(text);
    output::note(hint.render_human());
}

namespace {

void declare(cli::Command& entry) {
    entry.arg(
        cli::Arg::positional("name").value_name("NAME").help("Show just this widget (its attrs and paste-ready tag)"));
}

void run_parsed(const cli::Matches& m, const client::DuvuClient& client) { run(client, m.get_text("name")); }

const bool registered = register_command("widgets", declare, run_parsed);

}  // namespace

}  // namespace vorl_duvu::commands::widgets
