// How the Linux layer makes the OS header's file types from a descriptor it
// opened: one definition for every source file that needs it.
#pragma once

#include "platform/os/os.hpp"

namespace zelk::os {

struct NewFileAccess {
    static NewFile make(int fd) { return NewFile(fd); }
    static FileClaim claim(int fd) { return FileClaim(fd); }
};

}  // namespace zelk::os
