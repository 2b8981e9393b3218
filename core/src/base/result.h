/*
 * Result carries either a value of T or an error of E. An error can only enter through an
 * Unexpected, usually made with unexpected(), so a Result can tell the two apart even when T and E
 * are the same type. The accessors assert that the matching side is present. The void form keeps a
 * flag beside an E that always exists.
 */
#pragma once

// A small stand-in for std::expected (C++23): a value or an error, never both.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace pixmill {

// The wrapper marks an error so that it picks the error constructor of Result rather than the
// value one.
template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

// decay_t strips const and reference, so passing a const std::string& stores a std::string.
template <class E>
[[nodiscard]] Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    Result(T value) : m_data(std::in_place_index<0>, std::move(value)) {}
    // G may differ from E when E can be built from it; for example, an Unexpected<const char*>
    // converts into a Result whose error is std::string.
    template <class G>
    Result(Unexpected<G> u) : m_data(std::in_place_index<1>, E(std::move(u.error))) {}

    bool has_value() const { return m_data.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & {
        assert(has_value());
        return std::get<0>(m_data);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(m_data);
    }
    // Called on a temporary Result, this moves the value out instead of copying it.
    T&& value() && {
        assert(has_value());
        return std::get<0>(std::move(m_data));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & {
        assert(!has_value());
        return std::get<1>(m_data);
    }
    const E& error() const& {
        assert(!has_value());
        return std::get<1>(m_data);
    }
    E&& error() && {
        assert(!has_value());
        return std::get<1>(std::move(m_data));
    }

private:
    // Index 0 holds the value and index 1 holds the error; has_value reads only the index.
    std::variant<T, E> m_data;
};

// Result<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class G>
    Result(Unexpected<G> u) : m_error(E(std::move(u.error))), m_failed(true) {}

    bool has_value() const { return !m_failed; }
    explicit operator bool() const { return has_value(); }
    E& error() & {
        assert(m_failed);
        return m_error;
    }
    const E& error() const& {
        assert(m_failed);
        return m_error;
    }
    E&& error() && {
        assert(m_failed);
        return std::move(m_error);
    }

private:
    // This is default-constructed even on success, so E needs a default constructor here.
    E m_error{};
    bool m_failed = false;
};

}  // namespace pixmill
