#pragma once

#include "fs/walk/walk_observer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// An observer that several walking threads may call at once. It records the
// folders announced and the threads that asked for the destination, and can
// request a stop or replace the names when the n-th folder is announced,
// and withdraw the stop at the first stopping text.
// Set it up before the walk starts.
class SharedObserver : public orvanta::fs::WalkObserver {
public:
    SharedObserver(std::vector<std::string> names, std::string destination)
        : names_(index(std::move(names))), destination_(std::move(destination))
    {
    }

    void stopAfter(std::size_t folders)
    {
        std::lock_guard lock(mutex_);
        stopAfter_ = folders;
    }

    // The copying thread spends `each` on every folder it announces, so that
    // the walkers get ahead of it.
    void delayEachFolder(std::chrono::microseconds each) { delay_ = each; }

    // The first stopping text clears the stop again, as a refused Collect does.
    void withdrawStopWhenStopping()
    {
        std::lock_guard lock(mutex_);
        withdraw_ = true;
    }

    void replaceNamesAfter(std::size_t folders, std::vector<std::string> names)
    {
        std::lock_guard lock(mutex_);
        replaceAfter_ = folders;
        replacement_ = index(std::move(names));
    }

    // The destination becomes `destination` once `folders` folders were announced.
    void moveDestinationAfter(std::size_t folders, std::string destination)
    {
        std::lock_guard lock(mutex_);
        moveAfter_ = folders;
        nextDestination_ = std::move(destination);
    }

    std::vector<std::string> searched() const
    {
        std::lock_guard lock(mutex_);
        return searched_;
    }

    std::set<std::thread::id> destinationThreads() const
    {
        std::lock_guard lock(mutex_);
        return destinationThreads_;
    }

    bool stopRequested() override { return stop_.load(); }

    void searching(std::string_view name) override
    {
        if (delay_.count() > 0)
            std::this_thread::sleep_for(delay_);
        std::lock_guard lock(mutex_);
        searched_.emplace_back(name);
        if (searched_.size() == stopAfter_)
            stop_.store(true);
        if (searched_.size() == replaceAfter_)
            names_ = replacement_;
        if (searched_.size() == moveAfter_)
            destination_ = nextDestination_;
    }

    void stopping() override
    {
        std::lock_guard lock(mutex_);
        searched_.emplace_back("<stop>");
        if (withdraw_) {
            withdraw_ = false;
            stop_.store(false);
        }
    }

    std::shared_ptr<const orvanta::fs::NameIndex> names() override
    {
        std::lock_guard lock(mutex_);
        return names_;
    }

    std::string destination() override
    {
        std::lock_guard lock(mutex_);
        destinationThreads_.insert(std::this_thread::get_id());
        return destination_;
    }

private:
    static std::shared_ptr<const orvanta::fs::NameIndex> index(std::vector<std::string> names)
    {
        return std::make_shared<orvanta::fs::NameIndex>(names);
    }

    mutable std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::size_t stopAfter_ = 0; // 0: never
    std::size_t replaceAfter_ = 0;
    std::size_t moveAfter_ = 0;
    bool withdraw_ = false;
    std::chrono::microseconds delay_{0};
    std::shared_ptr<const orvanta::fs::NameIndex> names_;
    std::shared_ptr<const orvanta::fs::NameIndex> replacement_;
    std::string destination_;
    std::string nextDestination_;
    std::vector<std::string> searched_;
    std::set<std::thread::id> destinationThreads_;
};
