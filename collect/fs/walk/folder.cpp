/*
 * Orders folders in walk order, parents before children and siblings by position, and rebuilds
 * their paths, all by climbing parent links. This relies on each depth being one more than its
 * parent's and on the root alone having no parent.
 */
#include "fs/walk/folder.h"

#include <algorithm>

namespace orvanta::fs {

bool walksBefore(const Folder* a, const Folder* b)
{
    if (a == b)
        return false;
    // Bring both to the same depth; an ancestor comes before its descendants.
    while (a->depth > b->depth) {
        a = a->parent;
        if (a == b)
            return false;
    }
    while (b->depth > a->depth) {
        b = b->parent;
        if (a == b)
            return true;
    }
    // Ends at two siblings, or at two different roots, whose parents are both null.
    while (a->parent != b->parent) {
        a = a->parent;
        b = b->parent;
    }
    return a->position < b->position;
}

bool isWithin(const Folder* f, const Folder* top)
{
    while (f && f->depth > top->depth)
        f = f->parent;
    return f == top;
}

std::string pathBelowRoot(const Folder* f)
{
    std::vector<const Folder*> chain;
    // The root is left out, so its own path below itself is empty.
    for (; f && f->parent; f = f->parent)
        chain.push_back(f);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!path.empty())
            path += '/';
        path += (*it)->name;
    }
    return path;
}

std::string fullPath(const Folder* f)
{
    const Folder* root = f;
    while (root->parent)
        root = root->parent;
    const std::string below = pathBelowRoot(f);
    if (below.empty())
        return root->name;
    // Root "/" gives "/a", root "/data" gives "/data/a".
    return root->name.ends_with('/') ? root->name + below : root->name + '/' + below;
}

} // namespace orvanta::fs
