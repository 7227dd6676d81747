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
// into the tool. The real data is opened and handed over when ICU first asks
// for data: most commands never do, and opening a 30 MB library at every
// start would cost them.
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

void useSharedICUData() {
    static const bool handedOver = [] {
        void* library = ::dlopen("libicudata.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return false;
        // Looked up in the data library itself, past the stand-in below.
        const void* data = ::dlsym(library, "icudt" U_ICU_VERSION_SHORT "_dat");
        if (data == nullptr)
            return false;
        UErrorCode status = U_ZERO_ERROR;
        udata_setCommonData(data, &status);
        return U_SUCCESS(status) != 0;
    }();
    (void)handedOver;
}

} // namespace

extern "C" {
alignas(16) extern const EmptyCommonData icuLinkedData __asm__("icudt" U_ICU_VERSION_SHORT "_dat");
alignas(16) const EmptyCommonData icuLinkedData = {
    32, 0xda, 0x27,
    {sizeof(UDataInfo), 0, U_IS_BIG_ENDIAN, U_CHARSET_FAMILY, sizeof(UChar), 0,
     {0x54, 0x6f, 0x43, 0x50},  // "ToCP": a table of contents
     {1, 0, 0, 0}, {0, 0, 0, 0}},
    {}, 0, 0, {0, 0}};

// Every load of ICU data goes through these two functions. The link wraps
// them (--wrap), so that the real data is in place before the first load.
UDataMemory* realDataOpen(const char* path, const char* type, const char* name, UErrorCode* status)
    __asm__("__real_udata_open_" U_ICU_VERSION_SHORT);
UDataMemory* realDataOpenChoice(const char* path, const char* type, const char* name,
                                UDataMemoryIsAcceptable* isAcceptable, void* context, UErrorCode* status)
    __asm__("__real_udata_openChoice_" U_ICU_VERSION_SHORT);

UDataMemory* dataOpen(const char* path, const char* type, const char* name, UErrorCode* status)
    __asm__("__wrap_udata_open_" U_ICU_VERSION_SHORT);
UDataMemory* dataOpenChoice(const char* path, const char* type, const char* name,
                            UDataMemoryIsAcceptable* isAcceptable, void* context, UErrorCode* status)
    __asm__("__wrap_udata_openChoice_" U_ICU_VERSION_SHORT);

UDataMemory* dataOpen(const char* path, const char* type, const char* name, UErrorCode* status) {
    useSharedICUData();
    return realDataOpen(path, type, name, status);
}

UDataMemory* dataOpenChoice(const char* path, const char* type, const char* name,
                            UDataMemoryIsAcceptable* isAcceptable, void* context, UErrorCode* status) {
    useSharedICUData();
    return realDataOpenChoice(path, type, name, isAcceptable, context, status);
}
}
#endif

int main(int argc, char** argv) {
    // A reader that goes away (a closed pipe, a vanished daemon) should end
    // the tool through its own error paths, not by signal.
    std::signal(SIGPIPE, SIG_IGN);
    return tallowick::cli::runTallowickCLI(argc, argv);
}
