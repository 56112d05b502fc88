#pragma once
// The pieces that issue and pull-request addresses share: a pasted web
// address read as its path segments, the "<page>#<n>" form, and the digit
// test. The two parsers (issue::parse_issue_ref, pr::parse_pr_ref) put
// them together by their own rules.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorl_duvu::commands::thread_ref {

// True when every character is an ASCII digit; also for the empty text.
bool is_all_digits(std::string_view text);
// A non-empty run of ASCII digits.
bool is_number(std::string_view text);

// Whether `text` begins with "https://" or "http://" (lower case exactly).
bool is_web_address(std::string_view text);
// The path of a web address after the host, its trailing "/" removed, split
// at every "/" (empty segments kept); none when no "/" follows the host, and
// for text that is no web address.
// Query strings and fragments stay in their segment.
std::optional<std::vector<std::string>> path_segments(std::string_view web_address);

struct PageNumber {
    std::string page;
    std::string number;
};
// "<page>#<n>" split at the last "#": a non-empty page and a number.
std::optional<PageNumber> split_page_number(std::string_view text);

}  // namespace vorl_duvu::commands::thread_ref
