/*
 * Collects form fields and encodes them as a multipart/form-data body without copying their
 * contents. The encoder settles the boundary first, then builds the header text of each part, and
 * last lists views of header, content and line end in sending order. Those views point into the
 * form and into the result's own strings, so the form must stay alive and unchanged while the
 * pieces are in use.
 */
#include "client/multipart.hpp"

#include <random>

#include <fmt/format.h>

#include "core/error.hpp"

namespace vorl_duvu::client {

MultipartForm& MultipartForm::text(std::string name, std::string value) {
    parts_.push_back(Part{std::move(name), std::move(value), std::nullopt, std::nullopt});
    return *this;
}

MultipartForm& MultipartForm::file(std::string name, std::string file_name, std::string bytes,
                                   std::optional<std::string> content_type) {
    parts_.push_back(Part{std::move(name), std::move(bytes), std::move(file_name), std::move(content_type)});
    return *this;
}

std::string EncodedMultipart::to_string() const {
    std::string out;
    out.reserve(size);
    for (auto piece : pieces) out.append(piece);
    return out;
}

namespace {

// Quoted parameter value the way browsers write it: the characters that
// would end the quotes or the header line are percent-escaped.
std::string quote_param(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        switch (c) {
        case '"': out += "%22"; break;
        case '\r': out += "%0D"; break;
        case '\n': out += "%0A"; break;
        default: out += c;
        }
    }
    out += '"';
    return out;
}

std::string random_boundary() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::random_device rd;
    std::string b = "zuvu-zuzi-";
    for (int i = 0; i < 4; ++i) {
        auto word = rd();
        for (int j = 0; j < 8; ++j) {
            // Takes the lowest four bits first, eight digits a word. Four words give 32 digits, 42
            // characters with the prefix, within the 70 a multipart boundary may have.
            b += kHex[word & 0xf];
            word >>= 4;
        }
    }
    return b;
}

bool occurs_in(const MultipartForm& form, std::string_view boundary) {
    for (const auto& part : form.parts())
        if (part.content.find(boundary) != std::string::npos) return true;
    return false;
}

}  // namespace

EncodedMultipart encode_multipart(const MultipartForm& form, std::optional<std::string> boundary) {
    std::string b;
    if (boundary) {
        b = std::move(*boundary);
    } else {
        // A boundary found inside a content would end that part early for the receiver, so draw
        // again until none holds it.
        do b = random_boundary();
        while (occurs_in(form, b));
    }

    EncodedMultipart enc;
    enc.content_type = fmt::format("multipart/form-data; boundary={}", b);
    // Every header text is built first, so the views below stay valid.
    enc.owned.reserve(form.parts().size() + 1);
    for (const auto& part : form.parts()) {
        std::string head = fmt::format("--{}\r\nContent-Disposition: form-data; name={}", b, quote_param(part.name));
        if (part.file_name) head += fmt::format("; filename={}", quote_param(*part.file_name));
        head += "\r\n";
        if (part.content_type) {
            if (part.content_type->find_first_of("\r\n") != std::string::npos)
                throw Error(fmt::format("content type of form part \"{}\" contains a line break", part.name));
            head += fmt::format("Content-Type: {}\r\n", *part.content_type);
        }
        // The empty line ends the part's headers; without it the content would be read as more of
        // them.
        head += "\r\n";
        enc.owned.push_back(std::move(head));
    }
    enc.owned.push_back(fmt::format("--{}--\r\n", b));

    static constexpr std::string_view kLineEnd = "\r\n";
    for (std::size_t i = 0; i < form.parts().size(); ++i) {
        enc.pieces.push_back(enc.owned[i]);
        enc.pieces.push_back(form.parts()[i].content);
        // This line end belongs to the delimiter that follows, not to the content. The constant is
        // static, so its view outlives the call.
        enc.pieces.push_back(kLineEnd);
    }
    enc.pieces.push_back(enc.owned.back());
    // With boundary X, a single text field a=hi counts 49 (header) + 2 + 2 + 7 (trailer) = 60
    // bytes.
    for (auto piece : enc.pieces) enc.size += piece.size();
    return enc;
}

}  // namespace vorl_duvu::client
