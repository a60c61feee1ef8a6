#include "fs/copy/copy_outcome.h"

#include <cstring>

namespace orvanta::fs {

std::string describe(const Failure& failure)
{
    std::string text = reasonName(failure.reason);
    text += failure.side == Side::Destination ? " on the destination" : " on the source";
    if (failure.error != 0)
        ((text += " (") += std::strerror(failure.error)) += ')';
    return text;
}

} // namespace orvanta::fs
