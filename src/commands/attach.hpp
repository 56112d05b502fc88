#pragma once
// The page attachment store: one local file into a page's store (images and
// plain files as one multipart POST, videos through a presigned PUT), and the
// markdown links the issue and pull-request verbs append to their bodies.
//
// Every local check (extension, size by stat) runs before anything is read
// or sent. A registry answer outside 2xx ends the process with its error
// envelope, as the callers have nothing to add to it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.hpp"
#include "core/json.hpp"

namespace vorl_duvu::commands::attach {

enum class Kind { image, video, file };

// The content type of a form part for the five image extensions (the text
// after the last "." of the whole name, Unicode lower-cased); none otherwise.
std::optional<std::string_view> mime_for(std::string_view path);

// The lower-cased text after the last "." of the file name; empty when the
// name has none or begins with its only ".".
std::string extension_of(std::string_view path);
// The upload name: the file name, or "image" when the path has none.
std::string upload_name(std::string_view path);

// A file that passed the local checks: its kind and its size by stat.
struct Checked {
    std::string path;
    Kind kind = Kind::file;
    std::uint64_t size = 0;
};
// The extension and size checks; throws the refusal naming what the registry
// would have answered. Reads nothing.
Checked check(std::string_view path);

// The outcome of sending one checked file: the 2xx answer (for a video the
// confirm step's), or the registry's refusal as it came.
struct Sent {
    bool ok = false;
    client::Response answer;
};
// Reads and sends a checked file; transport and local failures throw.
Sent send(const client::DuvuClient& client, std::string_view segment, const Checked& file);

// `send`, with a refusal ending the process with its error envelope.
Json upload(const client::DuvuClient& client, std::string_view segment, const Checked& file);

// The body with one image link ("![stem](url)") per file appended, each after
// a blank line; a blank body counts as none. All files are checked first.
std::string embed_images(const client::DuvuClient& client, std::string_view segment,
                         const std::optional<std::string>& body, const std::vector<std::string>& images);
// The same with file links ("[name](url)").
std::string embed_files(const client::DuvuClient& client, std::string_view segment,
                        const std::optional<std::string>& body, const std::vector<std::string>& files);

// The body with every image link, then every file link: each file uploaded
// in the given order to the store of `page` (a page reference as typed).
// Every attachment passes the local checks before the first upload.
std::string with_attachments(const client::DuvuClient& client, std::string_view page,
                             const std::optional<std::string>& body, const std::vector<std::string>& images,
                             const std::vector<std::string>& files);

// The page "<owner>/<slug>" of an issue or pull request: `page` when given,
// else the "page" object of the answer to `view_route`.
std::string page_for_image(const client::DuvuClient& client, const std::optional<std::string>& page,
                           std::string_view view_route, std::string_view noun);

// The first line of a text, without a carriage return before its line feed.
std::string_view first_line(std::string_view text);

// The file's bytes, at most `limit` of them; the OS text as the error.
std::string read_local(const std::string& path, std::uint64_t limit = UINT64_MAX);

}  // namespace vorl_duvu::commands::attach
