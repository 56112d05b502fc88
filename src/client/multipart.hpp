#pragma once
// A multipart/form-data body of our own: libcurl's MIME API would add a
// guessed Content-Type to file parts, and the registry must get none unless
// the caller names one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorl_duvu::client {

class MultipartForm {
public:
    struct Part {
        std::string name;
        std::string content;
        std::optional<std::string> file_name;     // present for file parts
        std::optional<std::string> content_type;  // only when the caller sets one
    };

    // A plain field.
    MultipartForm& text(std::string name, std::string value);
    // A file field: bytes, the file name sent in its header and, when given,
    // the part's own Content-Type.
    MultipartForm& file(std::string name, std::string file_name, std::string bytes,
                        std::optional<std::string> content_type = std::nullopt);

    const std::vector<Part>& parts() const { return parts_; }
    bool empty() const { return parts_.empty(); }

private:
    std::vector<Part> parts_;
};

// The encoded body as a list of pieces: generated header text and views into
// the form's contents, so large file parts are never copied. Valid while the
// form lives.
struct EncodedMultipart {
    std::string content_type;  // "multipart/form-data; boundary=..."
    std::vector<std::string> owned;        // header and trailer texts
    std::vector<std::string_view> pieces;  // the body, in order
    std::uint64_t size = 0;

    std::string to_string() const;  // the whole body (tests, small forms)
};

// Encodes with `boundary` (one is chosen at random when absent, never
// occurring in any part). Names and file names are written in quotes with
// '"', CR and LF percent-escaped, as browsers send them; a CR or LF in a
// content type is refused with an Error.
EncodedMultipart encode_multipart(const MultipartForm& form,
                                  std::optional<std::string> boundary = std::nullopt);

}  // namespace vorl_duvu::client
