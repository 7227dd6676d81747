#include "Support/Accessibility/ScreenReader.hpp"

#include "Support/Polling.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <unistd.h>

namespace tallowick::test {
namespace {

constexpr const char* modulesPath = "/usr/lib/speech-dispatcher-modules";

// speech-dispatcher's configuration: one output module, the generic one,
// named "capture", and sound through ALSA's null device (a module that
// cannot open a sound device is not loaded, though this one plays nothing).
std::string speechConfiguration(const std::string& folder) {
    return "LogLevel 3\n"
           "LogDir \"" + folder + "\"\n"
           "DefaultModule capture\n"
           "AddModule \"capture\" \"sd_generic\" \"capture.conf\"\n"
           "AudioOutputMethod \"alsa\"\n"
           "AudioALSADevice \"null\"\n"
           "DefaultVolume 100\n";
}

// The generic module puts the utterance where $DATA stands, its single
// quotes escaped for a single-quoted shell word.
std::string captureModule(const std::string& spokenFile) {
    return "GenericExecuteSynth \"printf '%s\\\\n' \\'$DATA\\' >> '" + spokenFile + "'\"\n"
           "AddVoice \"en\" \"MALE1\" \"capture\"\n"
           "GenericLanguage \"en\" \"en\" \"utf-8\"\n";
}

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every run of white space as one space: the speech server cuts long
// utterances at punctuation, one piece a line.
std::string joined(const std::string& text) {
    std::string out;
    bool space = false;
    for (const char c : text) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            space = true;
            continue;
        }
        if (space && !out.empty())
            out += ' ';
        space = false;
        out += c;
    }
    if (space)
        out += ' ';
    return out;
}

// Where each phrase is found, in order, in `text` from `from` on; the end of
// the last, or none (with the first phrase not found in `missing`).
std::optional<std::size_t> findInOrder(const std::string& text, std::size_t from,
                                       const std::vector<std::string>& phrases, std::string& missing) {
    std::size_t at = from;
    for (const std::string& phrase : phrases) {
        const std::size_t found = text.find(phrase, at);
        if (found == std::string::npos) {
            missing = phrase;
            return std::nullopt;
        }
        at = found + phrase.size();
    }
    return at;
}

} // namespace

ScreenReader& ScreenReader::shared() {
    // Lives until the program ends, as the desktop it reads.
    static ScreenReader* reader = new ScreenReader();
    return *reader;
}

ScreenReader::ScreenReader() : folder_("tallowick-orca") {
    const AtSpiDesktop& desktop = AtSpiDesktop::shared();
    if (!desktop.ok()) {
        problem_ = "no desktop: " + desktop.problem();
        return;
    }
    // As the desktop does when its screen reader is switched on at login.
    if (!desktop.setEnabled(true)) {
        problem_ = "accessibility could not be switched on";
        return;
    }
    startSpeech();
    if (ok())
        start();
}

void ScreenReader::startSpeech() {
    const std::filesystem::path speechFolder = folder_ / "speech";
    const std::filesystem::path runtime = folder_ / "runtime";
    std::filesystem::create_directories(speechFolder / "modules");
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    folder_.write("spoken.txt", "");
    folder_.write("speech/speechd.conf", speechConfiguration(speechFolder.string()));
    folder_.write("speech/modules/capture.conf", captureModule((folder_ / "spoken.txt").string()));
    socket_ = (runtime / "speechd.sock").string();

    speech_ = std::make_unique<BackgroundProcess>(
        "speech-dispatcher",
        std::vector<std::string>{"--run-single", "--timeout", "0", "--config-dir", speechFolder.string(),
                                 "--module-dir", modulesPath, "--communication-method", "unix_socket",
                                 "--socket-path", socket_, "--pid-file", (runtime / "speechd.pid").string()},
        BackgroundProcess::Options{{"XDG_RUNTIME_DIR=" + runtime.string(), "HOME=" + folder_.path().string()},
                                   false,
                                   SIGTERM});
    if (!waitUntil([&] { return std::filesystem::exists(socket_); }, std::chrono::seconds(60)))
        problem_ = "speech-dispatcher did not start (" + speechFolder.string() + ")";
}

void ScreenReader::stop() {
    orca_.reset();
}

bool ScreenReader::start() {
    problem_.clear();
    const AtSpiDesktop& desktop = AtSpiDesktop::shared();
    const std::filesystem::path runtime = folder_ / "runtime";
    orca_.reset();
    // What it says from here on (its greeting first) is what is waited for.
    skipSpoken();
    // Orca refuses to start while it sees another Orca of its user (tests
    // run side by side): in a process namespace of its own it sees none. It
    // is the namespace's first process, and ends with the `unshare` that
    // started it.
    const std::filesystem::path home = folder_ / "home";
    std::filesystem::create_directories(home / ".config");
    std::filesystem::create_directories(home / ".local/share");
    std::vector<std::string> command = {"--pid", "--fork", "--mount-proc", "--kill-child"};
    if (::geteuid() != 0) {
        command.insert(command.begin(), {"--user", "--map-root-user"});
    }
    command.push_back("orca");
    // Orca's own account of the events it took and what it made of them,
    // for a developer who asks for it.
    if (const char* debugFile = std::getenv("TALLOWICK_ORCA_DEBUG_FILE"); debugFile && *debugFile) {
        command.insert(command.end(), {"--debug", "--debug-file", debugFile});
    }
    // What Orca looks at of its desktop: the display, the session bus (and
    // through it the accessibility bus), the speech server, its own home.
    const std::string display = "DISPLAY=" + desktop.display().name();
    orca_ = std::make_unique<BackgroundProcess>(
        "unshare", command,
        BackgroundProcess::Options{{display, "DBUS_SESSION_BUS_ADDRESS=" + desktop.sessionBusAddress(),
                                    "XDG_RUNTIME_DIR=" + runtime.string(), "HOME=" + home.string(),
                                    "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                    "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                    "XDG_CACHE_HOME=" + (home / ".cache").string(),
                                    "SPEECHD_ADDRESS=unix_socket:" + socket_, "GSETTINGS_BACKEND=memory",
                                    "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "LANGUAGE=en"},
                                   true,
                                   SIGKILL});
    // Ready once it says so (its first words, after it has joined the
    // accessibility bus).
    if (!waitFor({"Screen reader on."}, std::chrono::seconds(60))) {
        problem_ = "Orca did not start; it said: " + spoken();
        return false;
    }
    return true;
}

std::string ScreenReader::spoken() const {
    return readAll(folder_ / "spoken.txt");
}

bool ScreenReader::waitFor(const std::vector<std::string>& phrases, std::chrono::seconds limit) {
    std::optional<std::size_t> end;
    std::string missing;
    waitUntil(
        [&] {
            end = findInOrder(joined(spoken()), position_, phrases, missing);
            return end.has_value();
        },
        limit);
    if (!end) {
        missed_ = missing;
        return false;
    }
    missed_.clear();
    position_ = *end;
    return true;
}

std::string ScreenReader::heardSince(std::size_t mark) const {
    const std::string all = joined(spoken());
    return mark <= position_ && position_ <= all.size() ? all.substr(mark, position_ - mark) : std::string();
}

void ScreenReader::skipSpoken() {
    position_ = joined(spoken()).size();
}

std::string ScreenReader::transcript() const {
    const std::string all = joined(spoken());
    std::ostringstream out;
    if (!missed_.empty())
        out << "not spoken: \"" << missed_ << "\"\n";
    out << "spoken since the last phrase heard:\n" << (position_ <= all.size() ? all.substr(position_) : "");
    return out.str();
}

bool ScreenReader::press(const std::string& keys) const {
    return AtSpiDesktop::shared().display().pressKey(keys);
}

} // namespace tallowick::test
