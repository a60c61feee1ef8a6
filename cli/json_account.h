#pragma once

#include "fs/account.h"

#include <QByteArray>

#include <string>

// The account of a job as one JSON object, for scripts. Its schema is the
// one the manual page gives; a change that breaks it raises `version`.
namespace JsonAccount {

inline constexpr int version = 1;

// What the account itself does not hold.
struct Job {
    std::string source; // the folders as the job used them, bytes
    std::string destination;
    int exitStatus = 0;
    int signalNumber = 0; // the signal that stopped the job; 0: none
    double seconds = 0;   // from the start of the walk to the end of the job, every copy durable
};

// The object, on one line, with a line break at its end.
QByteArray make(const orvanta::fs::Account& account, const Job& job);

} // namespace JsonAccount
