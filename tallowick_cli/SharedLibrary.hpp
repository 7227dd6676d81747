#pragma once

// Shared libraries the tool opens when it first needs them rather than at
// every start (SharedPlist.cpp, SharedICU.cpp): the functions the Kit calls
// are defined in the tool, each looking up its namesake in the library on
// its first call.

namespace tallowick::cli {

// The function `name` of the shared library `soname`, opened by the first
// such call. The package depends on these libraries, so a missing one is an
// installation to repair: the tool says so and ends, rather than taking
// every text it would have read as broken.
void* sharedLibraryFunction(const char* soname, const char* name);

template <typename Function>
Function* sharedFunction(const char* soname, const char* name)
{
    return reinterpret_cast<Function*>(sharedLibraryFunction(soname, name));
}

}  // namespace tallowick::cli
