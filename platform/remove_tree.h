#ifndef PLATFORM_REMOVE_TREE_H_
#define PLATFORM_REMOVE_TREE_H_

#include <string>

namespace platform {

// Removes the entry `name` of the open folder `folder`, a folder with all
// it holds included. A link is removed, never followed, and each folder is
// entered through a descriptor refusing links, so a link swapped in
// meanwhile cannot lead the removal outside. It goes on past an entry it
// cannot remove. 0 when nothing is left (or nothing was there), else the
// first errno met.
int RemoveTreeAt(int folder, const std::string& name);

// The same for the entry `path` names, its folder opened by path.
int RemoveTree(const std::string& path);

}  // namespace platform

#endif  // PLATFORM_REMOVE_TREE_H_
