#include "Support/Accessibility/AtSpiDesktop.hpp"

#include "Support/ChildProcess.hpp"
#include "Support/Polling.hpp"

#include <atspi/atspi.h>

#include <cstdlib>
#include <sstream>

namespace tallowick::test {
namespace {

constexpr const char* launcherPath = "/usr/libexec/at-spi-bus-launcher";

// A GObject reference that ends with its holder.
std::shared_ptr<void> hold(AtspiAccessible* element) {
    return std::shared_ptr<void>(element, [](void* object) {
        if (object)
            g_object_unref(object);
    });
}

AtspiAccessible* handleOf(const AccessibleElement& element) {
    return static_cast<AtspiAccessible*>(element.handle.get());
}

// A text libatspi hands over, taken and freed; empty after an error.
std::string taken(gchar* text, GError* error) {
    if (error)
        g_error_free(error);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

std::set<std::string> statesOf(AtspiAccessible* element) {
    std::set<std::string> states;
    AtspiStateSet* set = atspi_accessible_get_state_set(element);
    if (!set)
        return states;
    GArray* list = atspi_state_set_get_states(set);
    auto* type = static_cast<GEnumClass*>(g_type_class_ref(atspi_state_type_get_type()));
    for (guint i = 0; list && i < list->len; ++i) {
        if (const GEnumValue* value = g_enum_get_value(type, g_array_index(list, AtspiStateType, i)))
            states.insert(value->value_nick);
    }
    g_type_class_unref(type);
    if (list)
        g_array_free(list, TRUE);
    g_object_unref(set);
    return states;
}

bool hasInterface(AtspiAccessible* element, const char* name) {
    GArray* interfaces = atspi_accessible_get_interfaces(element);
    bool found = false;
    for (guint i = 0; interfaces && i < interfaces->len; ++i)
        found = found || std::string(g_array_index(interfaces, gchar*, i)) == name;
    if (interfaces) {
        for (guint i = 0; i < interfaces->len; ++i)
            g_free(g_array_index(interfaces, gchar*, i));
        g_array_free(interfaces, TRUE);
    }
    return found;
}

// Reads an element and everything below it; false when it went away while
// being read (a window closing).
bool read(AtspiAccessible* element, AccessibleElement& out, int depth) {
    GError* error = nullptr;
    out.role = taken(atspi_accessible_get_role_name(element, &error), nullptr);
    gchar* name = atspi_accessible_get_name(element, &error);
    if (error) {
        taken(name, error);
        return false;
    }
    out.name = taken(name, nullptr);
    out.description = taken(atspi_accessible_get_description(element, &error), nullptr);
    if (error) {
        g_error_free(error);
        error = nullptr;
    }
    out.states = statesOf(element);
    if (hasInterface(element, "Action")) {
        AtspiAction* action = atspi_accessible_get_action_iface(element);
        const gint count = atspi_action_get_n_actions(action, nullptr);
        for (gint i = 0; i < count; ++i)
            out.actions.push_back(taken(atspi_action_get_action_name(action, i, nullptr), nullptr));
        g_object_unref(action);
    }
    if (hasInterface(element, "Text")) {
        AtspiText* text = atspi_accessible_get_text_iface(element);
        out.text = taken(atspi_text_get_text(text, 0, -1, nullptr), nullptr);
        g_object_unref(text);
    }
    out.editable = hasInterface(element, "EditableText");
    out.handle = hold(static_cast<AtspiAccessible*>(g_object_ref(element)));
    if (depth > 64)
        return true;
    const gint count = atspi_accessible_get_child_count(element, &error);
    if (error) {
        g_error_free(error);
        return false;
    }
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(element, i, nullptr);
        if (!child)
            return false;
        AccessibleElement read_child;
        const bool whole = read(child, read_child, depth + 1);
        g_object_unref(child);
        if (!whole)
            return false;
        out.children.push_back(std::move(read_child));
    }
    return true;
}

// `dbus-send` on the desktop's session bus; its output, none on failure.
std::optional<std::string> busCall(const std::string& address, const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {"--bus=" + address, "--print-reply=literal", "--dest=org.a11y.Bus",
                                    "/org/a11y/bus"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const ChildResult result = runChild(findProgram("dbus-send"), all);
    if (result.status != 0)
        return std::nullopt;
    return result.out;
}

std::string trimmed(const std::string& text) {
    const auto start = text.find_first_not_of(" \t\n");
    if (start == std::string::npos)
        return {};
    return text.substr(start, text.find_last_not_of(" \t\n") - start + 1);
}

} // namespace

const AccessibleElement* AccessibleElement::find(const std::function<bool(const AccessibleElement&)>& match) const {
    if (match(*this))
        return this;
    for (const AccessibleElement& child : children) {
        if (const AccessibleElement* found = child.find(match))
            return found;
    }
    return nullptr;
}

const AccessibleElement* AccessibleElement::find(const std::string& wantedRole, const std::string& wantedName) const {
    return find([&](const AccessibleElement& e) { return e.role == wantedRole && e.name == wantedName; });
}

bool AccessibleElement::holdsKeyboard() const {
    return find([](const AccessibleElement& e) { return e.has("focused"); }) != nullptr;
}

std::vector<const AccessibleElement*> AccessibleElement::all(const std::string& wantedRole) const {
    std::vector<const AccessibleElement*> out;
    if (role == wantedRole)
        out.push_back(this);
    for (const AccessibleElement& child : children) {
        const auto below = child.all(wantedRole);
        out.insert(out.end(), below.begin(), below.end());
    }
    return out;
}

std::string AccessibleElement::outline(int depth) const {
    std::ostringstream out;
    out << std::string(2 * static_cast<std::size_t>(depth), ' ') << role << " '" << name << "'";
    if (!description.empty())
        out << " (" << description << ")";
    out << " [";
    for (const std::string& state : states) {
        if (state != "enabled" && state != "sensitive" && state != "visible" && state != "showing")
            out << state << ' ';
    }
    out << "] {";
    for (const std::string& action : actions)
        out << action << ' ';
    out << "}";
    if (text)
        out << " text='" << *text << "'";
    out << '\n';
    for (const AccessibleElement& child : children)
        out << child.outline(depth + 1);
    return out.str();
}

bool doAction(const AccessibleElement& element, const std::string& action) {
    AtspiAccessible* handle = handleOf(element);
    for (std::size_t i = 0; handle && i < element.actions.size(); ++i) {
        if (element.actions[i] != action)
            continue;
        AtspiAction* actions = atspi_accessible_get_action_iface(handle);
        if (!actions)
            return false;
        GError* error = nullptr;
        const gboolean done = atspi_action_do_action(actions, static_cast<gint>(i), &error);
        g_object_unref(actions);
        if (error) {
            g_error_free(error);
            return false;
        }
        return done;
    }
    return false;
}

bool setText(const AccessibleElement& element, const std::string& text) {
    AtspiAccessible* handle = handleOf(element);
    if (!handle || !element.editable)
        return false;
    AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(handle);
    if (!editable)
        return false;
    GError* error = nullptr;
    const gboolean done = atspi_editable_text_set_text_contents(editable, text.c_str(), &error);
    g_object_unref(editable);
    if (error) {
        g_error_free(error);
        return false;
    }
    return done;
}

AtSpiDesktop& AtSpiDesktop::shared() {
    // Lives until the program ends: libatspi keeps its connection as long.
    static AtSpiDesktop* desktop = new AtSpiDesktop();
    return *desktop;
}

AtSpiDesktop::AtSpiDesktop() : folder_("tallowick-atspi") {
    display_ = std::make_unique<VirtualDisplay>();
    if (!display_->ok()) {
        problem_ = "Xvfb did not start";
        return;
    }
    // A bus that starts no service by itself: the machine's session
    // configuration would start its own launcher when the test asks for the
    // address before ours has taken its name, and that launcher's bus lives
    // at one path in the home folder that every test program shares.
    bus_ = std::make_unique<PrivateBus>();
    if (!bus_->ok()) {
        problem_ = "dbus-daemon did not start";
        return;
    }
    busAddress_ = bus_->address();
    // As a desktop session starts it at login: the bus launched at once and
    // published on the display's root window too, where programs find it
    // whatever the status says (and Qt 6.4's bridge then takes itself for
    // switched on without ever joining).
    launcher_ = std::make_unique<BackgroundProcess>(
        launcherPath, std::vector<std::string>{"--launch-immediately", "--a11y=0"},
        BackgroundProcess::Options{{"DISPLAY=" + display_->name(), "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
                                    "XDG_RUNTIME_DIR=" + folder_.path().string(), "GSETTINGS_BACKEND=memory"},
                                   false,
                                   // The desktop lasts until the test program ends, and a
                                   // launcher killed outright leaves its bus running for good.
                                   SIGTERM});
    std::string a11yAddress;
    waitUntil(
        [&] {
            const auto reply = busCall(busAddress_, {"org.a11y.Bus.GetAddress"});
            if (reply)
                a11yAddress = trimmed(*reply);
            return !a11yAddress.empty();
        },
        std::chrono::seconds(60));
    if (a11yAddress.empty()) {
        problem_ = "at-spi-bus-launcher did not start";
        return;
    }
    if (a11yAddress.find(folder_.path().string()) == std::string::npos) {
        problem_ = "the accessibility bus is not this test's own: " + a11yAddress;
        return;
    }
    // libatspi finds the accessibility bus through this variable, which
    // programs started later must not inherit (Qt would take it as
    // accessibility switched on).
    ::setenv("AT_SPI_BUS_ADDRESS", a11yAddress.c_str(), 1);
    const int status = atspi_init();
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    if (status != 0 && status != 1) {
        problem_ = "libatspi could not connect";
        return;
    }
    // A loaded machine answers slowly; an action must not be sent twice.
    atspi_set_timeout(60000, 60000);
}

std::unique_ptr<BackgroundProcess> AtSpiDesktop::start(const std::string& program,
                                                       const std::vector<std::string>& arguments,
                                                       const std::vector<std::string>& environment) const {
    // Each of these would switch accessibility on (or off) whatever the
    // desktop says.
    std::vector<std::string> command = {"-u", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "-u", "QT_ACCESSIBILITY",
                                        "-u", "AT_SPI_BUS_ADDRESS",
                                        "DISPLAY=" + display_->name(),
                                        "QT_QPA_PLATFORM=xcb",
                                        "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
                                        "XDG_RUNTIME_DIR=" + folder_.path().string(),
                                        // Day names and numbers as the tests write them.
                                        "LC_ALL=C.UTF-8",
                                        "TALLOWICK_APPEARANCE=light",
                                        // libxkbcommon reads its keymap names past their end, which
                                        // strict string checks report inside Qt's xcb plugin; leaks
                                        // of Qt's teardown are not ours.
                                        "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"};
    command.insert(command.end(), environment.begin(), environment.end());
    command.push_back(program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return std::make_unique<BackgroundProcess>("env", command, BackgroundProcess::Options{{}, true});
}

bool AtSpiDesktop::setEnabled(bool enabled) const {
    return busCall(busAddress_, {"org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status",
                                 "string:IsEnabled", std::string("variant:boolean:") + (enabled ? "true" : "false")})
        .has_value();
}

std::optional<AccessibleElement> AtSpiDesktop::application(pid_t pid) const {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop)
        return std::nullopt;
    std::optional<AccessibleElement> found;
    const gint count = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint i = 0; i < count && !found; ++i) {
        AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!application)
            continue;
        GError* error = nullptr;
        const guint owner = atspi_accessible_get_process_id(application, &error);
        if (error)
            g_error_free(error);
        else if (static_cast<pid_t>(owner) == pid) {
            AccessibleElement tree;
            if (read(application, tree, 0))
                found = std::move(tree);
        }
        g_object_unref(application);
    }
    g_object_unref(desktop);
    return found;
}

std::optional<AccessibleElement> AtSpiDesktop::waitForTree(
    pid_t pid, const std::function<bool(const AccessibleElement&)>& condition, std::chrono::seconds limit) const {
    std::optional<AccessibleElement> satisfying;
    lastOutline_ = "(not on the accessibility bus)\n";
    waitUntil(
        [&] {
            // libatspi keeps the desktop's list of programs and learns of
            // one that joins from the registry's signals, which it takes
            // only as its main context runs: without this a program that
            // joined after the first look would never be seen.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::optional<AccessibleElement> tree = application(pid);
            if (!tree)
                return false;
            lastOutline_ = tree->outline();
            if (!condition(*tree))
                return false;
            satisfying = std::move(tree);
            return true;
        },
        limit);
    return satisfying;
}

} // namespace tallowick::test
