#pragma once

#include "fs/walk/walk_observer.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

// Records what a walk reports; the list of names and the destination are set
// by the test, and a hook may act on every folder entry.
class RecordingObserver : public orvanta::fs::WalkObserver {
public:
    RecordingObserver(std::vector<std::string> names, std::string destination)
        : names_(std::make_shared<orvanta::fs::NameIndex>(std::move(names))), destination_(std::move(destination))
    {
    }

    std::vector<std::string> events; // folder names, and "<stop>" for each stopping text
    std::atomic<bool> stop{false};   // walkers reading ahead ask it too
    std::function<void(const std::string&)> onSearching;

    bool stopRequested() override { return stop; }
    void searching(std::string_view name) override
    {
        events.emplace_back(name);
        if (onSearching)
            onSearching(events.back());
    }
    void stopping() override { events.emplace_back("<stop>"); }
    std::shared_ptr<const orvanta::fs::NameIndex> names() override { return names_; }
    std::string destination() override { return destination_; }

    void setNames(std::vector<std::string> names)
    {
        names_ = std::make_shared<orvanta::fs::NameIndex>(std::move(names));
    }

private:
    std::shared_ptr<const orvanta::fs::NameIndex> names_;
    std::string destination_;
};
