#pragma once

// What orvanta-collect's exit status tells.
namespace ExitStatus {
inline constexpr int nothingToReport = 0; // the window would show no box
inline constexpr int accountToRead = 1;   // the window would show a box: the account says what
inline constexpr int badInput = 2;        // nothing was done

inline constexpr int afterSignal(int signalNumber)
{
    return 128 + signalNumber;
}
} // namespace ExitStatus
