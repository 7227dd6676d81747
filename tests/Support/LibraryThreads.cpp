#include "Support/LibraryThreads.hpp"

#include <dlfcn.h>

namespace tallowick::test {
namespace {

// A library this process has already loaded, else null; dlclose() is not
// needed for a handle that only looked.
void* loaded(const char* soname)
{
    return ::dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
}

template <typename Function>
Function* symbol(void* library, const char* name)
{
    return reinterpret_cast<Function*>(::dlsym(library, name));
}

// GLib's list cell, a stable part of its ABI.
struct GList {
    void* data;
    GList* next;
    GList* prev;
};

} // namespace

void stopGStreamerDeviceProviders()
{
    void* gstreamer = loaded("libgstreamer-1.0.so.0");
    if (!gstreamer)
        return;
    auto* isInitialized = symbol<int()>(gstreamer, "gst_is_initialized");
    auto* factories = symbol<GList*(int)>(gstreamer, "gst_device_provider_factory_list_get_device_providers");
    auto* freeFactories = symbol<void(GList*)>(gstreamer, "gst_plugin_feature_list_free");
    auto* pluginOf = symbol<void*(void*)>(gstreamer, "gst_plugin_feature_get_plugin");
    auto* pluginLoaded = symbol<int(void*)>(gstreamer, "gst_plugin_is_loaded");
    auto* providerOf = symbol<void*(void*)>(gstreamer, "gst_device_provider_factory_get");
    auto* isStarted = symbol<int(void*)>(gstreamer, "gst_device_provider_is_started");
    auto* stop = symbol<void(void*)>(gstreamer, "gst_device_provider_stop");
    auto* unref = symbol<void(void*)>(gstreamer, "gst_object_unref");
    if (!isInitialized || !factories || !freeFactories || !pluginOf || !pluginLoaded || !providerOf || !isStarted ||
        !stop || !unref || !isInitialized())
        return;
    // A provider whose plugin was never loaded never started (and its
    // plugin is not loaded now to ask).
    const auto pluginIsLoaded = [&](void* factory) {
        void* plugin = pluginOf(factory);
        const bool isLoaded = plugin && pluginLoaded(plugin);
        if (plugin)
            unref(plugin);
        return isLoaded;
    };
    // A provider is one object per factory, shared by every monitor that
    // started it; each start is matched by one stop, and the last one joins
    // the provider's thread.
    constexpr int anyRank = 0;
    GList* all = factories(anyRank);
    for (GList* cell = all; cell; cell = cell->next) {
        if (!pluginIsLoaded(cell->data))
            continue;
        if (void* provider = providerOf(cell->data)) {
            while (isStarted(provider))
                stop(provider);
            unref(provider);
        }
    }
    freeFactories(all);
}

void endIdleGLibPoolThreads()
{
    void* glib = loaded("libglib-2.0.so.0");
    if (!glib)
        return;
    // Idle threads wait in GLib's shared queue for as many as may stay idle:
    // none from now on. A thread still waiting for its own pool's next task
    // joins that queue within half a second, and ends there.
    if (auto* setMaxUnused = symbol<void(int)>(glib, "g_thread_pool_set_max_unused_threads"))
        setMaxUnused(0);
}

} // namespace tallowick::test
