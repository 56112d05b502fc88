#include "core/std_streams.hpp"

#include <atomic>
#include <cerrno>
#include <iostream>
#include <streambuf>

namespace vorl_duvu::core::std_streams {

namespace {

// The first failure of stdout ([0]) and stderr ([1]); 0 while there is none.
// Atomic: writes may come from more than one thread.
std::atomic<int> first_failure[2];

void remember(std::FILE* stream, int errnum) {
    const int slot = stream == stdout ? 0 : stream == stderr ? 1 : -1;
    if (slot < 0) return;
    int none = 0;
    first_failure[slot].compare_exchange_strong(none, errnum == 0 ? -1 : errnum);
}

// A stream buffer without a buffer of its own: every piece goes to the stdio
// stream at once (as the standard synchronised ones do), failures remembered.
class Remembering final : public std::streambuf {
public:
    explicit Remembering(std::FILE* stream) : stream_(stream) {}

protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        if (std::fputc(traits_type::to_char_type(ch), stream_) == EOF) remember(stream_, errno);
        return ch;
    }
    std::streamsize xsputn(const char* text, std::streamsize n) override {
        const auto size = static_cast<std::size_t>(n);
        if (std::fwrite(text, 1, size, stream_) != size) remember(stream_, errno);
        return n;
    }
    int sync() override {
        if (std::fflush(stream_) != 0) remember(stream_, errno);
        return 0;
    }

private:
    std::FILE* stream_;
};

int outcome_of(std::FILE* stream, int slot) {
    if (std::fflush(stream) != 0) remember(stream, errno);
    // A failure no write of ours saw (a descriptor written past stdio).
    if (std::ferror(stream)) remember(stream, 0);
    const int failure = first_failure[slot].load();
    return failure == EPIPE ? 0 : failure;
}

}  // namespace

void write(std::FILE* stream, std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0)
        remember(stream, errno);
}

void write_line(std::FILE* stream, std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fputc('\n', stream) == EOF ||
        std::fflush(stream) != 0)
        remember(stream, errno);
}

void route_iostreams() {
    // Never destroyed: the standard streams may flush into them to the very end.
    static auto* const out = new Remembering(stdout);
    static auto* const err = new Remembering(stderr);
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
}

Outcome settle() {
    std::cout.flush();
    std::cerr.flush();
    return {outcome_of(stdout, 0), outcome_of(stderr, 1)};
}

}  // namespace vorl_duvu::core::std_streams
