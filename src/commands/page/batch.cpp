// The page references of a batch visibility change, gathered from the
// command line, standard input and a file.

#include <set>

#include "commands/common.hpp"
#include "commands/page/page.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::page {

namespace text = core::text;

// Turns the batch and file inputs into one flat list of page references. The text of both sources
// is joined into a single buffer, then cut by split_batch_refs into references without duplicates,
// so a page named in both is listed once. Command-line or stdin text comes before the file text,
// and that order carries through to the result. With neither source given the list is empty.
std::vector<std::string> collect_batch_refs(const std::optional<std::string>& batch,
                                            const std::optional<std::string>& batch_file) {
    std::string buffer;
    if (batch) {
        if (*batch == "-")
            buffer += with_context("reading refs from stdin", [] { return common::read_stdin_text(); });
        else
            buffer += *batch;
        // The line break keeps the last reference of this source apart from the first of the file:
        // without it "a/x" and "b/y" would fuse into "a/xb/y".
        buffer += '\n';
    }
    if (batch_file) {
        // The reader names the file in its errors ("reading {path}: ...").
        std::string bytes = core::fs::read_file(*batch_file);
        if (!text::is_valid_utf8(bytes)) throw Error("reading " + *batch_file + ": stream did not contain valid UTF-8");
        buffer += bytes;
    }
    return split_batch_refs(buffer);
}

std::vector<std::string> split_batch_refs(std::string_view buffer) {
    std::vector<std::string> refs;
    std::set<std::string> seen;
    std::size_t start = 0;
    // The bound includes the end itself: an empty buffer gets one pass over an empty line, and the
    // loop stops once start is size + 1.
    while (start <= buffer.size()) {
        std::size_t end = buffer.find('\n', start);
        if (end == std::string_view::npos) end = buffer.size();
        std::string_view line = buffer.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = text::trim(line);
        // A '#' marks a comment only as the first character of the trimmed line; later in a line
        // it is ordinary text.
        if (line.empty() || line.front() == '#') continue;
        std::u32string piece;
        const auto take = [&] {
            const std::string ref(text::trim(text::encode(piece)));
            piece.clear();
            // Duplicates are found on the lower-cased form, but the first spelling is kept: "A/x,
            // a/X" yields just "A/x".
            if (!ref.empty() && seen.insert(text::to_lower(ref)).second) refs.push_back(ref);
        };
        for (const char32_t c : text::decode(line)) {
            if (c == U',' || text::is_white_space(c))
                take();
            else
                piece.push_back(c);
        }
        // The last reference on a line has no separator after it, so it is flushed here.
        take();
    }
    return refs;
}

bool svg_has_chrome(std::string_view svg) { return svg.find("Vorl webview") != std::string_view::npos; }

}  // namespace vorl_duvu::commands::page
