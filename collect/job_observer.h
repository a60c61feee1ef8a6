#pragma once

#include "fs/walk/walk_observer.h"

#include <atomic>

class JobState;

// The walk's view of a collection job: the stop flag, the status text, the
// list of names and the destination, all read from the job state as they
// stand at each call.
class JobObserver : public orvanta::fs::WalkObserver {
public:
    JobObserver(JobState& job, const std::atomic<bool>& abandon) : job_(job), abandon_(abandon) {}

    bool stopRequested() override;
    void searching(std::string_view name) override;
    void stopping() override;
    std::shared_ptr<const orvanta::fs::NameIndex> names() override;
    std::string destination() override;

private:
    JobState& job_;
    const std::atomic<bool>& abandon_;
};
