/*
 * Builds hints and turns them into two printed forms, a JSON object and a few lines of text. A
 * hint starts in info, warn or error, which all go through make, and is then extended by chained
 * with_ calls that consume the temporary and pass it on. merge_new_codes joins two lists and lets
 * the first one win on a shared code.
 */
#include "hints/hint.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/text.hpp"

namespace vorl_duvu::hints {

const char* level_json(Level level) {
    switch (level) {
        case Level::info: return "info";
        case Level::warn: return "warn";
        case Level::error: return "error";
    }
    // Reached only by a value outside the three named levels, such as one made by a cast.
    return "info";
}

const char* level_label(Level level) {
    switch (level) {
        case Level::info: return "hint";
        case Level::warn: return "warning";
        case Level::error: return "error";
    }
    return "hint";
}

Hint Hint::make(Level level, std::string code, std::string message) {
    Hint h;
    h.level = level;
    h.code = std::move(code);
    h.message = std::move(message);
    return h;
}

Hint Hint::info(std::string code, std::string message) {
    return make(Level::info, std::move(code), std::move(message));
}
Hint Hint::warn(std::string code, std::string message) {
    return make(Level::warn, std::move(code), std::move(message));
}
Hint Hint::error(std::string code, std::string message) {
    return make(Level::error, std::move(code), std::move(message));
}

// Callable only on a temporary or a moved hint. Returning by value means that a chain never leaves
// a reference to a dead temporary.
Hint Hint::with_action(std::string text) && {
    action = std::move(text);
    return std::move(*this);
}
Hint Hint::with_cmd(std::string text) && {
    cmd = std::move(text);
    return std::move(*this);
}
Hint Hint::with_data(Json value) && {
    data = std::move(value);
    return std::move(*this);
}

Json Hint::to_json() const {
    Json j = Json::object();
    j["level"] = level_json(level);
    j["code"] = code;
    j["message"] = message;
    if (action) j["action"] = *action;
    if (data) j["data"] = *data;
    if (cmd) j["cmd"] = *cmd;
    return j;
}

std::string Hint::render_human() const {
    // Codes, messages and commands often come from the registry; each field
    // stays on its own line and cannot drive the terminal.
    using core::text::one_line;
    std::string out = std::string(level_label(level)) + " [" + one_line(code) + "]: " + one_line(message);
    if (action) out += "\n  -> " + one_line(*action);
    if (cmd) out += "\n  $ " + one_line(*cmd);
    return out;
}

void merge_new_codes(Hints& base, Hints derived) {
    // Filled from base alone and not updated below: base {A} with derived {A, B, B} ends as {A, B,
    // B}.
    std::unordered_set<std::string> seen;
    for (const auto& h : base) seen.insert(h.code);
    for (auto& h : derived)
        if (!seen.contains(h.code)) base.push_back(std::move(h));
}

}  // namespace vorl_duvu::hints
