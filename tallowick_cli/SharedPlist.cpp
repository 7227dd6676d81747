// libplist, opened when the tool first reads or writes a property list, not
// at every start: the functions the Kit calls are defined here, each looking
// up its namesake in the shared library on its first call. The tool's link
// then needs no libplist (it links with --as-needed), and a command that
// meets no property list, `version` or `show` of a dialog given in
// options, leaves it unloaded. The definitions are hidden: the library, once
// open, calls its own functions, never these.

#include "tallowick_cli/SharedLibrary.hpp"

#pragma GCC visibility push(hidden)
#include <plist/plist.h>

namespace {

// Fixes the soname for every wrapper below, so each names only its symbol; libplist's symbols
// carry no version suffix, so the name is looked up as it stands.
template <typename Function>
Function* shared(const char* name)
{
    // On a missing library or symbol, sharedLibraryFunction prints the loader's message and exits
    // with status 1, so the pointer returned here is never null.
    return tallowick::cli::sharedFunction<Function>("libplist-2.0.so.3", name);
}

}  // namespace

extern "C" {

plist_t plist_new_dict(void)
{
    // The static is initialised once, on the first call, and C++ makes that initialisation
    // thread-safe; later calls go straight to the library. decltype of the declared function gives
    // the pointer the header's exact signature.
    static auto* const function = shared<decltype(plist_new_dict)>("plist_new_dict");
    return function();
}

plist_t plist_new_array(void)
{
    // Each wrapper's first call opens the soname again; the loader hands back the copy already
    // open, so all lookups share one library.
    static auto* const function = shared<decltype(plist_new_array)>("plist_new_array");
    return function();
}

// Arguments and result pass through unchanged; ownership of the returned node follows the
// library's own rules, as if it were linked.
plist_t plist_new_string(const char* val)
{
    static auto* const function = shared<decltype(plist_new_string)>("plist_new_string");
    return function(val);
}

plist_t plist_new_bool(uint8_t val)
{
    static auto* const function = shared<decltype(plist_new_bool)>("plist_new_bool");
    return function(val);
}

plist_t plist_new_uint(uint64_t val)
{
    static auto* const function = shared<decltype(plist_new_uint)>("plist_new_uint");
    return function(val);
}

plist_t plist_new_real(double val)
{
    static auto* const function = shared<decltype(plist_new_real)>("plist_new_real");
    return function(val);
}

plist_t plist_new_data(const char* val, uint64_t length)
{
    static auto* const function = shared<decltype(plist_new_data)>("plist_new_data");
    return function(val, length);
}

// The date's two parts go through as the two 32-bit integers the header declares; no conversion
// from the Kit's dates happens here.
plist_t plist_new_date(int32_t sec, int32_t usec)
{
    static auto* const function = shared<decltype(plist_new_date)>("plist_new_date");
    return function(sec, usec);
}

// Nodes made through these wrappers all come from the one loaded library, so freeing them through
// its own plist_free matches the allocator that made them.
void plist_free(plist_t plist)
{
    static auto* const function = shared<decltype(plist_free)>("plist_free");
    function(plist);
}

plist_t plist_copy(plist_t node)
{
    static auto* const function = shared<decltype(plist_copy)>("plist_copy");
    return function(node);
}

uint32_t plist_array_get_size(plist_t node)
{
    static auto* const function = shared<decltype(plist_array_get_size)>("plist_array_get_size");
    return function(node);
}

// Lookup is per function: a command that only builds arrays never resolves the dictionary
// functions.
void plist_array_append_item(plist_t node, plist_t item)
{
    static auto* const function = shared<decltype(plist_array_append_item)>("plist_array_append_item");
    function(node, item);
}

void plist_array_new_iter(plist_t node, plist_array_iter* iter)
{
    static auto* const function = shared<decltype(plist_array_new_iter)>("plist_array_new_iter");
    function(node, iter);
}

void plist_array_next_item(plist_t node, plist_array_iter iter, plist_t* item)
{
    static auto* const function = shared<decltype(plist_array_next_item)>("plist_array_next_item");
    function(node, iter, item);
}

void plist_dict_new_iter(plist_t node, plist_dict_iter* iter)
{
    static auto* const function = shared<decltype(plist_dict_new_iter)>("plist_dict_new_iter");
    function(node, iter);
}

void plist_dict_next_item(plist_t node, plist_dict_iter iter, char** key, plist_t* val)
{
    static auto* const function = shared<decltype(plist_dict_next_item)>("plist_dict_next_item");
    function(node, iter, key, val);
}

plist_t plist_dict_get_item(plist_t node, const char* key)
{
    static auto* const function = shared<decltype(plist_dict_get_item)>("plist_dict_get_item");
    return function(node, key);
}

void plist_dict_set_item(plist_t node, const char* key, plist_t item)
{
    static auto* const function = shared<decltype(plist_dict_set_item)>("plist_dict_set_item");
    function(node, key, item);
}

// No argument is checked here; each one reaches the library as given.
plist_type plist_get_node_type(plist_t node)
{
    static auto* const function = shared<decltype(plist_get_node_type)>("plist_get_node_type");
    return function(node);
}

void plist_get_bool_val(plist_t node, uint8_t* val)
{
    static auto* const function = shared<decltype(plist_get_bool_val)>("plist_get_bool_val");
    function(node, val);
}

void plist_get_uint_val(plist_t node, uint64_t* val)
{
    static auto* const function = shared<decltype(plist_get_uint_val)>("plist_get_uint_val");
    function(node, val);
}

void plist_get_real_val(plist_t node, double* val)
{
    static auto* const function = shared<decltype(plist_get_real_val)>("plist_get_real_val");
    function(node, val);
}

void plist_get_date_val(plist_t node, int32_t* sec, int32_t* usec)
{
    static auto* const function = shared<decltype(plist_get_date_val)>("plist_get_date_val");
    function(node, sec, usec);
}

// The returned pointer comes straight from the library; the wrapper neither copies it nor changes
// its lifetime.
const char* plist_get_string_ptr(plist_t node, uint64_t* length)
{
    static auto* const function = shared<decltype(plist_get_string_ptr)>("plist_get_string_ptr");
    return function(node, length);
}

const char* plist_get_data_ptr(plist_t node, uint64_t* length)
{
    static auto* const function = shared<decltype(plist_get_data_ptr)>("plist_get_data_ptr");
    return function(node, length);
}

// When reading, this call may be the one that first opens libplist, if no other wrapper has run in
// this process.
void plist_from_memory(const char* plist_data, uint32_t length, plist_t* plist)
{
    static auto* const function = shared<decltype(plist_from_memory)>("plist_from_memory");
    function(plist_data, length, plist);
}

void plist_to_xml(plist_t plist, char** plist_xml, uint32_t* length)
{
    static auto* const function = shared<decltype(plist_to_xml)>("plist_to_xml");
    function(plist, plist_xml, length);
}

// The text plist_to_xml gives out is handed back through this wrapper to the same library's
// release function.
void plist_to_xml_free(char* plist_xml)
{
    static auto* const function = shared<decltype(plist_to_xml_free)>("plist_to_xml_free");
    function(plist_xml);
}

void plist_to_bin(plist_t plist, char** plist_bin, uint32_t* length)
{
    static auto* const function = shared<decltype(plist_to_bin)>("plist_to_bin");
    function(plist, plist_bin, length);
}

// Likewise for the binary form: the buffer from plist_to_bin is released by the library that
// allocated it.
void plist_to_bin_free(char* plist_bin)
{
    static auto* const function = shared<decltype(plist_to_bin_free)>("plist_to_bin_free");
    function(plist_bin);
}

}  // extern "C"

#pragma GCC visibility pop
