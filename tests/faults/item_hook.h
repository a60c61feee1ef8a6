#pragma once

#include "fs/copy/durability.h"

#include <QByteArray>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

// Lets a test act in the middle of a copy, at a chosen item: a copier given
// durability() hands every item it has made, still open, to the hook on the
// copying thread (and flushes nothing). One hook at a time.
class ItemHook {
public:
    // `act(fd, count)`: the item just made, and how many were made so far.
    explicit ItemHook(std::function<void(int fd, int count)> act) : act_(std::move(act)) { active() = this; }
    ~ItemHook() { active() = nullptr; }
    ItemHook(const ItemHook&) = delete;
    ItemHook& operator=(const ItemHook&) = delete;

    static orvanta::fs::Durability durability()
    {
        return orvanta::fs::Durability(orvanta::fs::FlushMethod::EachItem, {flushNothing, itemMade});
    }

    int count() const { return count_; }

    // The path of the open item `fd`, as the kernel tells it.
    static QByteArray pathOf(int fd)
    {
        char path[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + QByteArray::number(fd)).constData(), path, sizeof path);
        return n > 0 ? QByteArray(path, n) : QByteArray();
    }

    static bool isFile(int fd)
    {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    }

private:
    static ItemHook*& active()
    {
        static ItemHook* hook = nullptr;
        return hook;
    }
    static int flushNothing(int) { return 0; }
    static int itemMade(int fd)
    {
        if (ItemHook* hook = active())
            hook->act_(fd, ++hook->count_);
        return 0;
    }

    std::function<void(int, int)> act_;
    int count_ = 0;
};
