/*
 * Runs one GET on a handle made for that call and gathers the answer's body in memory, the
 * receiver appending each piece while perform runs.
 */
#include "client/plain_http.hpp"

#include "client/transfer.hpp"

namespace vorl_duvu::client {

PlainAnswer plain_get(std::string_view url, const HeaderList& headers) {
    detail::Request request;
    request.method = "GET";
    request.url = std::string(url);
    for (const auto& [name, value] : headers) detail::add_header(request.header_lines, name, value);
    PlainAnswer answer;
    request.receive = [&](std::string_view piece, const detail::ResponseState& state) {
        detail::append_held(answer.body, piece, state);
    };
    detail::Settings settings;
    settings.direct = is_loopback_host(url_host(url));
    detail::Handle handle;
    detail::Outcome outcome = detail::perform(handle, settings, request);
    // An HTTP status such as 404 still ends in CURLE_OK, so it is returned, not thrown.
    if (outcome.cancelled || outcome.code != CURLE_OK) throw detail::transport_error(outcome);
    answer.status = outcome.response.status;
    return answer;
}

}  // namespace vorl_duvu::client
