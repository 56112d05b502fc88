/*
 * Looks up typed values in JSON, where a wrong shape gives an empty result instead of an
 * exception. The keyed readers go through member, which takes a null pointer or a non-object as
 * having no keys, so lookups can be chained without checks in between. Returned pointers point
 * into the caller's JSON and must not outlive it.
 */
#include "hints/read.hpp"

namespace vorl_duvu::hints::read {

const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(std::string(key));
    return it == obj.end() ? nullptr : &*it;
}

const Json* member(const Json* obj, std::string_view key) {
    return obj ? member(*obj, key) : nullptr;
}

std::optional<std::string> text(const Json* obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::uint64_t> count(const Json* obj, std::string_view key) {
    const Json* v = member(obj, key);
    return v ? core::json::as_count(*v) : std::nullopt;
}

const Json* array(const Json* obj, std::string_view key) {
    const Json* v = member(obj, key);
    return v && v->is_array() ? v : nullptr;
}

std::vector<std::string> strings_of(const Json* list) {
    std::vector<std::string> out;
    if (list && list->is_array())
        for (const auto& e : *list)
            if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// array gives nullptr for a missing or mistyped value, and strings_of turns that into an empty
// list.
std::vector<std::string> strings(const Json* obj, std::string_view key) { return strings_of(array(obj, key)); }

}  // namespace vorl_duvu::hints::read
