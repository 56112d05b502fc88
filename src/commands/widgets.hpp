#pragma once
// The README widget catalogue: every registered widget, or one by name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.hpp"
#include "core/json.hpp"

namespace vorl_duvu::commands::widgets {

void run(const client::DuvuClient& client, const std::optional<std::string>& name);

// The widgets of `list` (a JSON array) whose "name" is a text equal to
// `name`, byte for byte, in list order. Views into `list`.
std::vector<const Json*> matching_widgets(const Json& list, std::string_view name);
// Every text "name" of `list`, in order, duplicates kept. Views into `list`.
std::vector<std::string_view> registered_names(const Json& list);

// The catalogue's widget list: data.widgets when "data" has that key, else
// the answer's own "widgets"; empty unless that value is an array.
Json widget_list(const Json& answer);

// "{name}  (attrs: {attrs})" and, when the widget has a text tag, "  {tag}";
// each line ends in a line feed.
std::string widget_lines(const Json& widget);

}  // namespace vorl_duvu::commands::widgets
