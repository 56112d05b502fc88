// Text from the registry shown to users: lossy UTF-8 decoding, the one-line
// rewriting and the character counts and cuts built on the same decoder.

#include <string>

#include "core/text.hpp"
#include "target.hpp"

using namespace vorl_duvu;
namespace text = core::text;

ZUVU_FUZZ_TARGET(text) {
    const std::string lossy = text::lossy_utf8(input);
    fuzz::expect(text::is_valid_utf8(lossy), "lossy decoding gives valid UTF-8");
    fuzz::expect(text::lossy_utf8(lossy) == lossy, "lossy decoding is idempotent");
    // An implication written as an or: only input that is already valid has to come back byte for
    // byte.
    fuzz::expect(!text::is_valid_utf8(input) || lossy == input, "valid text passes unchanged");
    fuzz::expect(text::encode(text::decode(input)) == lossy, "decode then encode is the lossy text");

    const std::size_t count = text::char_count(input);
    fuzz::expect(count == text::decode(input).size(), "counts agree with decoding");
    fuzz::expect(text::char_count(lossy) == count, "lossy decoding keeps the count");
    // The cuts cover nothing, one character, the middle, the exact length and one past the end.
    // For five characters that is 0, 1, 2, 5 and 6, where the last must return all five.
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, count / 2, count, count + 1}) {
        const std::string_view cut = text::take_chars(input, n);
        fuzz::expect(input.substr(0, cut.size()) == cut, "a cut is a prefix");
        // Counting the cut again shows that it ended between characters: a split one would change
        // the count.
        fuzz::expect(text::char_count(cut) == std::min(n, count), "a cut holds the characters asked for");
    }

    const std::string line = text::one_line(input);
    fuzz::expect(text::is_valid_utf8(line), "one_line gives valid UTF-8");
    // Control characters are those below 0x20, then 0x7f to 0x9f, so line feeds and tabs are ruled
    // out while a space passes.
    for (const char32_t c : text::decode(line))
        fuzz::expect(!(c < 0x20 || (c >= 0x7f && c <= 0x9f)), "one_line leaves no control character");
    fuzz::expect(text::one_line(line) == line, "one_line is idempotent");

    const std::string_view trimmed = text::trim(input);
    // Taking one character rather than one byte lets white space encoded in several bytes be
    // recognised. Text that trims to nothing has no first character to test.
    fuzz::expect(trimmed.empty() || !text::contains_white_space(text::take_chars(trimmed, 1)),
                 "trim leaves no leading white space");
    for (const std::string& piece : text::split_white_space(input))
        fuzz::expect(!piece.empty() && !text::contains_white_space(piece), "pieces hold no white space");
}
