#pragma once
// `expected` and `unexpected` for the program's code: the standard ones where
// the compiler's library provides them, otherwise a small stand-in with the
// part of their interface this program uses. The stand-in exists for the fuzz
// build: clang 14 with libstdc++ 12 lacks std::expected (it needs constrained
// destructors), and the fuzz targets must link the same library as the program.

#include <version>

#if defined(__cpp_lib_expected)

#include <expected>

namespace vorl_duvu {
using std::expected;
using std::unexpected;
}  // namespace vorl_duvu

#else

#include <type_traits>
#include <utility>
#include <variant>

namespace vorl_duvu {

template <class E>
class unexpected {
public:
    explicit unexpected(E error) : error_(std::move(error)) {}
    const E& error() const& { return error_; }
    E&& error() && { return std::move(error_); }

private:
    E error_;
};

template <class T, class E>
class expected {
public:
    template <class U = T>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, expected>) expected(U&& value)
        : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <class U>
    expected(unexpected<U> error) : state_(std::in_place_index<1>, std::move(error).error()) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    const T& operator*() const { return std::get<0>(state_); }
    T& operator*() { return std::get<0>(state_); }
    const T* operator->() const { return &std::get<0>(state_); }
    T* operator->() { return &std::get<0>(state_); }
    const E& error() const { return std::get<1>(state_); }

    template <class U>
    friend bool operator==(const expected& x, const U& value) {
        return x.has_value() && *x == value;
    }

private:
    std::variant<T, E> state_;
};

}  // namespace vorl_duvu

#endif
