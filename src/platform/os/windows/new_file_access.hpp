// How the Windows layer makes the OS header's file types from a handle it
// opened: one definition for every source file that needs it.
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/os/os.hpp"

namespace zelk::os {

struct NewFileAccess {
    static NewFile make(HANDLE h) { return NewFile(reinterpret_cast<std::intptr_t>(h)); }
    static FileClaim claim(HANDLE h) { return FileClaim(reinterpret_cast<std::intptr_t>(h)); }
    static HANDLE get(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
};

}  // namespace zelk::os
