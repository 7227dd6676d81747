#pragma once

// Functions of a shared library opened at run time (dlopen), for libraries
// that only some work of a program needs (the signature check):
// linked in, they would be loaded and relocated at every start of every
// program of the Kit.
//
//     void* library = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
//     decltype(&::CMS_verify) verify = nullptr;
//     if (library && findFunction(library, "CMS_verify", verify)) ...

#include <dlfcn.h>

namespace tallowick {

// Looks `name` up in `library` and stores it in `function`, typed as the
// declaration it stands for; false when the library has no such function.
template <class Function>
bool findFunction(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

} // namespace tallowick
