/*
 * Passes the walk's questions and notices straight on to the job, keeping no copy between calls.
 */
#include "job_observer.h"

#include "collect_request.h"
#include "job_state.h"

bool JobObserver::stopRequested()
{
    // Either flag alone counts as a stop; relaxed loads order no other memory, so true promises
    // nothing about data written before it.
    return job_.gstop.load(std::memory_order_relaxed) || abandon_.load(std::memory_order_relaxed);
}

void JobObserver::searching(std::string_view name)
{
    job_.setSearching(name);
}

void JobObserver::stopping()
{
    job_.setMessage(CollectText::stopping);
}

std::shared_ptr<const orvanta::fs::NameIndex> JobObserver::names()
{
    return job_.names();
}

std::string JobObserver::destination()
{
    return job_.destinationFolderBytes();
}
