#pragma once
// The program's error value and the single way out of the process.
//
// Operations that can fail throw `Error`: a message plus the context lines
// that callers prepend on the way up ("reading config.json", "GET https://...").
// `what()` is the whole chain, outermost first, joined by ": ".
//
// Ending the process is never done with exit() or by returning from deep
// code: the output layer throws `ExitRequest`, which is deliberately not a
// std::exception so that only main catches it, after destructors have
// removed temporary files.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorl_duvu {

class Error : public std::exception {
public:
    explicit Error(std::string message);

    // Prepends one context line; the newest context is the outermost.
    Error& context(std::string line);

    const std::string& message() const { return message_; }
    // Context lines, outermost first.
    const std::vector<std::string>& chain() const { return context_; }
    const char* what() const noexcept override { return full_.c_str(); }

    // Set by the HTTP client on a failed transfer (a name that does not
    // resolve, a refused or timed-out connection, a stall, a TLS failure),
    // whose lines at that moment are the transport's own words. Advice about
    // reaching the registry is read from those words only, never from a
    // context line or a message that holds what a user typed. Kept when
    // context is added.
    Error& mark_transport_failure() {
        transport_lines_ = context_.size() + 1;
        return *this;
    }
    // The transport's own lines joined by ": ", innermost part of `what()`;
    // none unless marked.
    std::optional<std::string> transport_text() const;

private:
    void rebuild();
    std::string message_;
    std::vector<std::string> context_;
    std::string full_;
    std::size_t transport_lines_ = 0;  // 0: not a transport failure
};

// Runs `fn`; an Error or std::exception escaping it gets `line` prepended as
// context. Keeps call sites to one line: `with_context("reading x", [&]{...})`.
template <class Fn>
decltype(auto) with_context(std::string_view line, Fn&& fn) {
    try {
        return std::forward<Fn>(fn)();
    } catch (Error& e) {
        e.context(std::string(line));
        throw;
    } catch (const std::exception& e) {
        Error wrapped(e.what());
        wrapped.context(std::string(line));
        throw wrapped;
    }
}

// Text of the operating system's error number, e.g. "No such file or directory".
std::string os_error_text(int errnum);
// An Error whose message is the OS text of `errnum` with `line` as context.
[[noreturn]] void throw_os_error(int errnum, std::string line);
// The same for an error met making, replacing or removing an entry of the
// folder `folder`: when the folder itself takes no change (a read-only
// file system, no permission to write it), the message names that folder
// ("{folder} cannot be written: {OS text}"), never the entry the run meant
// to make or take away.
[[noreturn]] void throw_folder_error(int errnum, std::string_view folder, std::string line);

// Thrown by the output layer to end the process with `code` once the stack
// has unwound. Not derived from std::exception on purpose.
struct ExitRequest {
    int code;
};

// Flushes stdout and stderr and ends the process at once. Every end of the
// process goes through here, so a late background thread never races static
// destructors.
[[noreturn]] void exit_process(int code);

}  // namespace vorl_duvu
