#pragma once

#include "fs/account.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvanta::fs {

// Why a step of a copy failed: the reason the account tells, the side of
// the copy that refused, and the system's error behind it. `error` is 0
// where the reason is the program's own finding (the item changed, a stop,
// a folder that holds the destination), not a call that failed.
struct Failure {
    Reason reason = Reason::Unreadable;
    Side side = Side::Source;
    int error = 0;

    // A call that failed with `error` on `side`.
    static Failure of(int error, Side side) { return {reasonOf(error, side), side, error}; }
    // The same for the error the call just left in errno.
    static Failure ofErrno(Side side) { return of(errno, side); }
    static Failure because(Reason reason, Side side = Side::Source) { return {reason, side, 0}; }
    static Failure stopped() { return because(Reason::Stopped); }

    friend bool operator==(const Failure&, const Failure&) = default;
};

// The failure in words, for the debug log: "Unreadable on the destination
// (Input/output error)".
std::string describe(const Failure& failure);

// What a step of a copy gives back: a value, or the failure that kept it
// from one. The names follow std::expected, which takes its place once the
// toolchains have it.
template <class T> class [[nodiscard]] Result {
    static_assert(!std::is_same_v<std::decay_t<T>, Failure>, "a failure is no value");
    static_assert(!std::is_same_v<std::decay_t<T>, bool>, "say what the value means: an enum, not a bool");

public:
    Result(T value) : held_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : held_(std::in_place_index<1>, failure) {}

    bool has_value() const { return held_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    // Asking a failure for its value, or a value for its failure, is a
    // fault of the program's: it ends the program (std::bad_variant_access).
    T& operator*() & { return std::get<0>(held_); }
    const T& operator*() const& { return std::get<0>(held_); }
    T&& operator*() && { return std::get<0>(std::move(held_)); }
    T* operator->() { return &**this; }
    const T* operator->() const { return &**this; }

    // Only where a failure has a fallback that needs no telling.
    template <class U> T value_or(U&& fallback) const&
    {
        return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
    }

    const Failure& failure() const { return std::get<1>(held_); }

    friend bool operator==(const Result& result, const T& value) { return result.has_value() && *result == value; }

private:
    std::variant<T, Failure> held_;
};

// A step that gives nothing back: done, or the failure that kept it from
// being done. A default one is done.
template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : failed_(true), failure_(failure) {}

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }

    // Asking a step done for its failure is a fault of the program's.
    const Failure& failure() const
    {
        if (!failed_)
            std::abort();
        return failure_;
    }

private:
    bool failed_ = false;
    Failure failure_;
};

using Outcome = Result<void>;

} // namespace orvanta::fs
