#pragma once

#include "fs/account.h"

namespace orvanta::fs {

// How one copy ended: done, or the reason it was not.
struct CopyOutcome {
    bool done = true;
    Reason reason = Reason::Unreadable; // when not done
    Side side = Side::Source;           // which side refused, when not done

    static CopyOutcome success() { return {}; }
    static CopyOutcome failure(Reason why, Side side = Side::Source) { return {false, why, side}; }
    static CopyOutcome failure(int error, Side side) { return {false, reasonOf(error, side), side}; }
    static CopyOutcome stopped() { return {false, Reason::Stopped, Side::Source}; }

    explicit operator bool() const { return done; }
};

} // namespace orvanta::fs
