/*
 * Builds the text of errors as they travel up the stack, and ends the process. The constructor and
 * context() both finish with rebuild(), so what() only hands out a stored string. The throw
 * helpers turn an errno into such an Error with one context line already on it.
 */
#include "core/error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/std_streams.hpp"

namespace vorl_duvu {

Error::Error(std::string message) : message_(std::move(message)) { rebuild(); }

Error& Error::context(std::string line) {
    context_.insert(context_.begin(), std::move(line));
    rebuild();
    return *this;
}

std::optional<std::string> Error::transport_text() const {
    if (transport_lines_ == 0) return std::nullopt;
    std::string out;
    // Lines added after the mark sit at the front and are skipped: marked with one line
    // (transport_lines_ 2) and grown to three, the loop starts at 3 + 1 - 2 = 2.
    for (std::size_t i = context_.size() + 1 - transport_lines_; i < context_.size(); ++i) {
        out += context_[i];
        out += ": ";
    }
    out += message_;
    return out;
}

void Error::rebuild() {
    full_.clear();
    for (const auto& line : context_) {
        full_ += line;
        full_ += ": ";
    }
    full_ += message_;
}

std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return text ? std::string(text) : std::string("Unknown error");
}

void throw_os_error(int errnum, std::string line) {
    Error e(os_error_text(errnum));
    e.context(std::move(line));
    throw e;
}

void throw_folder_error(int errnum, std::string_view folder, std::string line) {
    if (errnum != EROFS && errnum != EACCES && errnum != EPERM) throw_os_error(errnum, std::move(line));
    Error e(std::string(folder) + " cannot be written: " + os_error_text(errnum));
    e.context(std::move(line));
    throw e;
}

void exit_process(int code) {
    const auto streams = core::std_streams::settle();
    if (streams.out != 0) {
        std::string line = "zuvu-zuzi: error writing standard output";
        // A negative value is no errno, so the line then ends without a reason.
        if (streams.out > 0) line += ": " + os_error_text(streams.out);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    // Like the standard tools: output that was lost fails a command that had
    // succeeded; a failure keeps its own status.
    if ((streams.out != 0 || streams.err != 0) && code == 0) code = 1;
    // Skips atexit handlers and static destructors, so anything still buffered must be flushed
    // before this.
    std::_Exit(code);
}

}  // namespace vorl_duvu
