#include "tallowick_cli/SharedLibrary.hpp"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace tallowick::cli {

void* sharedLibraryFunction(const char* soname, const char* name)
{
    // A library already open is found again, not loaded twice.
    void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    void* function = library == nullptr ? nullptr : ::dlsym(library, name);
    if (function == nullptr) {
        std::fprintf(stderr, "tallowick: cannot use %s: %s\n", soname, ::dlerror());
        std::exit(1);
    }
    return function;
}

}  // namespace tallowick::cli
