// Result<T>: a value or a TELKcode other than TELKE_OK, and the TRY macros that propagate failures.
#pragma once

#include "util/debug_assert.h"

#include <new>
#include <telk/telk.h>
#include <type_traits>
#include <utility>

namespace telk {

template <class T> class [[nodiscard]] Result {
public:
    Result(T value) noexcept(std::is_nothrow_move_constructible_v<T>) : code_(TELKE_OK)
    {
        new (&storage_) T(std::move(value));
    }
    // A failure. TELKE_OK is not one: passing it is a fault of the caller, which the builds made for
    // testing stop at; other builds report TELKE_FAILED_INIT rather than hand out a value never set.
    Result(TELKcode code) noexcept : code_(code)
    {
        TELK_DEBUG_ASSERT(code != TELKE_OK);
        if (code_ == TELKE_OK) [[unlikely]]
            code_ = TELKE_FAILED_INIT;
    }
    Result(Result&& o) noexcept : code_(o.code_)
    {
        if (code_ == TELKE_OK)
            new (&storage_) T(std::move(o.value()));
    }
    Result(Result const&) = delete;
    Result& operator=(Result const&) = delete;
    ~Result()
    {
        if (code_ == TELKE_OK)
            value().~T();
    }

    bool is_ok() const { return code_ == TELKE_OK; }
    TELKcode code() const { return code_; }
    // Call only while is_ok() holds, as nothing is checked here. launder is needed because the T
    // was created by placement new inside a byte array.
    T& value() { return *std::launder(reinterpret_cast<T*>(&storage_)); }
    T const& value() const { return *std::launder(reinterpret_cast<T const*>(&storage_)); }
    // Leaves code_ at TELKE_OK, so the moved-from value is still destroyed with this object; a
    // second call would yield whatever the move left behind.
    T release_value() { return std::move(value()); }

private:
    TELKcode code_;
    alignas(T) unsigned char storage_[sizeof(T)];
};

} // namespace telk

// Evaluates expr once and returns its code from the enclosing function unless it is TELKE_OK. The
// do-while makes it a single statement, so it also works as the body of an unbraced if.
#define TELK_TRY(expr)                                                                                       \
    do {                                                                                                     \
        TELKcode telk_rc_ = (expr);                                                                          \
        if (telk_rc_ != TELKE_OK) [[unlikely]]                                                               \
            return telk_rc_;                                                                                 \
    } while (0)

// Evaluates to the value of a Result, or returns its code from the enclosing function.
#define TELK_TRY_VALUE(expr)                                                                                 \
    ({                                                                                                       \
        auto telk_res_ = (expr);                                                                             \
        if (!telk_res_.is_ok()) [[unlikely]]                                                                 \
            return telk_res_.code();                                                                         \
        telk_res_.release_value();                                                                           \
    })
