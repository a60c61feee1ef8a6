#pragma once

#include "fs/name_index.h"

#include <memory>
#include <string>
#include <string_view>

namespace orvanta::fs {

// What the walk asks of the job it works for. Every call comes from the
// thread that runs the walk, in walk order, except stopRequested(), which the
// walkers reading ahead also ask.
class WalkObserver {
public:
    virtual ~WalkObserver() = default;
    virtual bool stopRequested() = 0;
    // A folder is entered and searched; `name` is its own name, as bytes.
    virtual void searching(std::string_view name) = 0;
    // A folder would be entered, but a stop was requested.
    virtual void stopping() = 0;
    // The names to collect as they stand now.
    virtual std::shared_ptr<const NameIndex> names() = 0;
    // The destination folder as it stands now; asked for every copy.
    virtual std::string destination() = 0;
    // The source's share stopped answering: the walk ends as under a stop.
    virtual void sourceLost() {}
};

} // namespace orvanta::fs
