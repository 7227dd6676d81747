#include "tallowick_cli/TallowickCLI.hpp"

#include <csignal>

#ifdef TALLOWICK_CLI_LINKED_ICU
#include <unicode/udata.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <dlfcn.h>

// ICU's code is linked into the tool (see CMakeLists.txt) but its data, tens
// of megabytes, stays in the shared data library. The code refers to the
// data by the symbol below; defining it here, as the empty common data that
// ICU's own stub library holds, keeps the linker from copying the real data
// into the tool. Before anything uses ICU, the real data is opened and
// handed over.
namespace {

struct EmptyCommonData {
    std::uint16_t headerSize;
    std::uint8_t magic1;
    std::uint8_t magic2;
    UDataInfo info;
    char padding[8];
    std::uint32_t count;
    std::uint32_t reserved;
    std::uint32_t tableOfContents[2];
};

#define TALLOWICK_TEXT(name) #name
#define TALLOWICK_SYMBOL_NAME(name) TALLOWICK_TEXT(name)

// Runs before every other static initialiser of the tool.
__attribute__((constructor(101))) void useSharedICUData() {
    void* library = ::dlopen("libicudata.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return;
    // Looked up in the data library itself, past the stand-in below.
    const void* data = ::dlsym(library, TALLOWICK_SYMBOL_NAME(U_ICUDATA_ENTRY_POINT));
    if (data == nullptr)
        return;
    UErrorCode status = U_ZERO_ERROR;
    udata_setCommonData(data, &status);
}

} // namespace

extern "C" {
alignas(16) extern const EmptyCommonData U_ICUDATA_ENTRY_POINT;
alignas(16) const EmptyCommonData U_ICUDATA_ENTRY_POINT = {
    32, 0xda, 0x27,
    {sizeof(UDataInfo), 0, U_IS_BIG_ENDIAN, U_CHARSET_FAMILY, sizeof(UChar), 0,
     {0x54, 0x6f, 0x43, 0x50},  // "ToCP": a table of contents
     {1, 0, 0, 0}, {0, 0, 0, 0}},
    {}, 0, 0, {0, 0}};
}
#endif

int main(int argc, char** argv) {
    // A reader that goes away (a closed pipe, a vanished daemon) should end
    // the tool through its own error paths, not by signal.
    std::signal(SIGPIPE, SIG_IGN);
    return tallowick::cli::runTallowickCLI(argc, argv);
}
