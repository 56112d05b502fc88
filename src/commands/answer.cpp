#include "commands/answer.hpp"

#include "output/output.hpp"

namespace vorl_duvu::commands {

void finish_answer(std::uint16_t status, Json body) {
    if (is_success(status)) {
        output::emit(std::move(body));
        return;
    }
    output::emit_error(status, body);
}

bool route_not_deployed(std::uint16_t status, const Json& body) {
    return status == 404 && !(body.is_object() && body.contains("code"));
}

void print_unavailable(Json data, hints::Hint hint) {
    hints::Hints list;
    list.push_back(std::move(hint));
    output::print_envelope("unavailable", std::move(data), std::move(list), false);
}

}  // namespace vorl_duvu::commands
