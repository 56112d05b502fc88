#pragma once
// One piece of advice attached to a printed result.

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace vorl_duvu::hints {

enum class Level { info, warn, error };

// "info" / "warn" / "error".
const char* level_json(Level level);
// "hint" / "warning" / "error".
const char* level_label(Level level);

struct Hint {
    Level level = Level::info;
    std::string code;
    std::string message;
    std::optional<std::string> action;
    std::optional<Json> data;
    std::optional<std::string> cmd;

    // `new` is a keyword in C++; `make` is the general constructor.
    static Hint make(Level level, std::string code, std::string message);
    static Hint info(std::string code, std::string message);
    static Hint warn(std::string code, std::string message);
    static Hint error(std::string code, std::string message);

    Hint with_action(std::string text) &&;
    Hint with_cmd(std::string text) &&;
    Hint with_data(Json value) &&;

    // Keys level, code, message, then action, data, cmd when present.
    Json to_json() const;
    // One to three lines, no trailing line feed; data is never shown.
    std::string render_human() const;
};

using Hints = std::vector<Hint>;

// Appends every hint of `derived` whose code is not already in `base`.
// Duplicates within either list are left alone.
void merge_new_codes(Hints& base, Hints derived);

}  // namespace vorl_duvu::hints
