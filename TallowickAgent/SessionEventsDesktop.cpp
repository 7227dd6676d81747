/*
 * Watches a desktop session over D-Bus for the events the agent reports, and reads the Wi-Fi name
 * on request. logind's PrepareForSleep reports waking. The session's LockedHint and the
 * screensaver ActiveChanged signals report unlocking. The user systemd manager's UnitNew reports
 * launches; if its Subscribe is refused, the process directories under procRoot_ are scanned every
 * two seconds instead. start wires the signals and sends the first calls, and every reply comes
 * back through DesktopBuses::callAsync with this object as context. The Wi-Fi name comes from a
 * WiFiSample, which walks NetworkManager's devices one asynchronous call at a time.
 */
#include "TallowickAgent/SessionEventsDesktop.hpp"

#include "TallowickAgent/DesktopActivityProbes.hpp"
#include "TallowickAgent/SessionDiscovery.hpp"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <charconv>
#include <sys/stat.h>
#include <unistd.h>

namespace tallowick {

namespace {

const QString login1 = QStringLiteral("org.freedesktop.login1");
const QString login1Path = QStringLiteral("/org/freedesktop/login1");
const QString login1Manager = QStringLiteral("org.freedesktop.login1.Manager");
const QString login1Session = QStringLiteral("org.freedesktop.login1.Session");
const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString systemd1 = QStringLiteral("org.freedesktop.systemd1");
const QString systemd1Path = QStringLiteral("/org/freedesktop/systemd1");
const QString systemd1Manager = QStringLiteral("org.freedesktop.systemd1.Manager");
const QString networkManager = QStringLiteral("org.freedesktop.NetworkManager");
const QString networkManagerPath = QStringLiteral("/org/freedesktop/NetworkManager");

// Time between process scans; the timer runs only after the systemd manager refused Subscribe.
constexpr auto scanInterval = std::chrono::seconds(2);
// A device whose DeviceType property differs from this is skipped without asking for its access
// point.
constexpr unsigned wifiDeviceType = 2;

QDBusMessage methodCall(const QString& service, const QString& path, const QString& interface, const QString& member,
                        const QVariantList& arguments = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, member);
    message.setArguments(arguments);
    return message;
}

// A call of org.freedesktop.DBus.Properties.Get.
QDBusMessage propertyCall(const QString& service, const QString& path, const QString& interface,
                          const QString& name) {
    // Get takes the interface name and the property name, in that order.
    return methodCall(service, path, properties, QStringLiteral("Get"), {interface, name});
}

// The value of a Get reply; invalid for an error or a reply without one.
QVariant propertyValue(const QDBusMessage& reply) {
    // A Get answer carries exactly one argument, a variant wrapping the value; anything else, an
    // error reply included, yields an invalid QVariant.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
        return {};
    return reply.arguments().front().value<QDBusVariant>().variant();
}

// The empty string stands for "no path"; callers test isEmpty rather than validity.
QString objectPath(const QVariant& value) {
    if (value.canConvert<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return {};
}

// Reads the owner of the process's directory under the proc root. A failed stat, as for a process
// that has already exited, counts as not owned.
bool ownedByUser(const std::filesystem::path& process, uid_t uid) {
    struct stat info {};
    return ::stat(process.c_str(), &info) == 0 && info.st_uid == uid;
}

// One reading of the Wi-Fi name: NetworkManager's devices, then the type,
// active access point and network name of each device in turn until one
// names a network. Each call goes out without waiting; the calls in flight
// keep the reading.
class WiFiSample : public std::enable_shared_from_this<WiFiSample> {
public:
    using Done = std::function<void(std::optional<std::string>)>;

    WiFiSample(QDBusConnection bus, QObject* context, int callLimitMs, Done done)
        : bus_(std::move(bus)), context_(context), callLimitMs_(callLimitMs), done_(std::move(done)) {}

    // ask calls shared_from_this, so a sample must be owned by a shared_ptr before start runs;
    // currentSSID makes it with make_shared.
    void start() {
        ask(methodCall(networkManager, networkManagerPath, networkManager, QStringLiteral("GetDevices")),
            [](WiFiSample& sample, const QDBusMessage& reply) {
                // Only a single array of object paths is accepted; any other answer ends the
                // reading with none.
                if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1 ||
                    reply.signature() != QLatin1String("ao")) {
                    sample.finish(std::nullopt);
                    return;
                }
                QList<QDBusObjectPath> paths;
                const QDBusArgument list = reply.arguments().front().value<QDBusArgument>();
                list >> paths;
                for (const QDBusObjectPath& path : paths)
                    sample.devices_.push_back(path.path());
                sample.nextDevice();
            });
    }

private:
    // Each pending reply holds a shared_ptr to the sample, so it lives exactly as long as a call
    // is in flight and is released once a reply handler ends without asking again.
    void ask(const QDBusMessage& message, std::function<void(WiFiSample&, const QDBusMessage&)> use) {
        DesktopBuses::callAsync(bus_, message, callLimitMs_, context_,
                                [self = shared_from_this(), use = std::move(use)](const QDBusMessage& reply) {
                                    use(*self, reply);
                                });
    }

    // Devices are tried in GetDevices order. Example: with [ethernet, wireless], the ethernet
    // DeviceType fails the check, nextDevice moves to the wireless one, and reaching the end of
    // the list gives none.
    void nextDevice() {
        if (next_ == devices_.size()) {
            finish(std::nullopt);
            return;
        }
        const QString device = devices_[next_++];
        ask(propertyCall(networkManager, device, QStringLiteral("org.freedesktop.NetworkManager.Device"),
                         QStringLiteral("DeviceType")),
            [device](WiFiSample& sample, const QDBusMessage& reply) {
                const QVariant type = propertyValue(reply);
                // An unreadable type moves on just as a non-Wi-Fi one does.
                if (!type.isValid() || type.toUInt() != wifiDeviceType) {
                    sample.nextDevice();
                    return;
                }
                sample.ask(propertyCall(networkManager, device,
                                        QStringLiteral("org.freedesktop.NetworkManager.Device.Wireless"),
                                        QStringLiteral("ActiveAccessPoint")),
                           [](WiFiSample& sample, const QDBusMessage& reply) { sample.accessPointIs(reply); });
            });
    }

    void accessPointIs(const QDBusMessage& reply) {
        const QString accessPoint = objectPath(propertyValue(reply));
        // An empty or root path means the device has no active access point now, so the next
        // device is tried.
        if (accessPoint.isEmpty() || accessPoint == QLatin1String("/")) {
            nextDevice();
            return;
        }
        ask(propertyCall(networkManager, accessPoint, QStringLiteral("org.freedesktop.NetworkManager.AccessPoint"),
                         QStringLiteral("Ssid")),
            [](WiFiSample& sample, const QDBusMessage& reply) {
                const QByteArray bytes = propertyValue(reply).toByteArray();
                // An empty or unreadable Ssid moves to the next device instead of ending the
                // reading.
                if (bytes.isEmpty()) {
                    sample.nextDevice();
                    return;
                }
                // Network names are bytes; invalid sequences become U+FFFD.
                sample.finish(QString::fromUtf8(bytes).toStdString());
            });
    }

    void finish(std::optional<std::string> name) {
        // done is moved out first, so it runs at most once; a later finish finds it empty.
        Done done = std::move(done_);
        if (done)
            done(std::move(name));
    }

    QDBusConnection bus_;
    QObject* context_;
    int callLimitMs_;
    Done done_;
    // Filled once from GetDevices; next_ indexes the next device to ask about.
    std::vector<QString> devices_;
    std::size_t next_ = 0;
};

} // namespace

// Without a sessionID function, the default asks agentLoginSession for the session and takes its
// id.
DesktopSessionEvents::DesktopSessionEvents(std::shared_ptr<DesktopBuses> buses, std::shared_ptr<MainLoop> loop,
                                           std::filesystem::path procRoot,
                                           std::function<std::optional<std::string>()> sessionID,
                                           std::chrono::milliseconds busCallLimit)
    : buses_(std::move(buses)), loop_(std::move(loop)), procRoot_(std::move(procRoot)),
      sessionID_(sessionID ? std::move(sessionID) : [] {
          std::optional<SeatSession> session = agentLoginSession();
          return session ? std::optional(session->id) : std::nullopt;
      }),
      busCallLimit_(busCallLimit) {}

DesktopSessionEvents::~DesktopSessionEvents() = default;

void DesktopSessionEvents::ask(const QDBusConnection& bus, const QDBusMessage& message,
                               std::function<void(const QDBusMessage& reply)> use) {
    // The limit is passed to callAsync as milliseconds.
    DesktopBuses::callAsync(bus, message, static_cast<int>(busCallLimit_.count()), this, std::move(use));
}

void DesktopSessionEvents::start(Handlers handlers) {
    handlers_ = std::move(handlers);
    // The sleep signal is connected first; watchSession and watchUnits then send their first
    // calls.
    QDBusConnection system = buses_->system();
    system.connect(login1, login1Path, login1Manager, QStringLiteral("PrepareForSleep"), this,
                   SLOT(onPrepareForSleep(bool)));
    watchSession();
    // Screensavers name their object differently; the owner of the name
    // is what counts.
    QDBusConnection session = buses_->session();
    // Both names are watched because desktops differ in which one their screensaver owns.
    for (const QString& name : {QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("org.gnome.ScreenSaver")}) {
        session.connect(name, QString(), name, QStringLiteral("ActiveChanged"), this,
                        SLOT(onScreenSaverActiveChanged(bool)));
    }
    watchUnits();
}

void DesktopSessionEvents::watchSession() {
    // The session is first looked up from the agent's own pid; only if logind answers with an
    // error does sessionID_ run.
    ask(buses_->system(),
        methodCall(login1, login1Path, login1Manager, QStringLiteral("GetSessionByPID"), {static_cast<uint>(::getpid())}),
        [this](const QDBusMessage& reply) {
            if (reply.type() == QDBusMessage::ReplyMessage) {
                sessionFound(reply);
                return;
            }
            // A process outside any session (started by the user manager)
            // serves the user's session all the same.
            const std::optional<std::string> id = sessionID_();
            if (!id)
                return;
            ask(buses_->system(),
                methodCall(login1, login1Path, login1Manager, QStringLiteral("GetSession"), {QString::fromStdString(*id)}),
                [this](const QDBusMessage& reply) {
                    if (reply.type() == QDBusMessage::ReplyMessage)
                        sessionFound(reply);
                });
        });
}

void DesktopSessionEvents::sessionFound(const QDBusMessage& reply) {
    if (reply.arguments().size() != 1)
        return;
    // The path is stored before the signal is connected, because readLockedHint and later re-reads
    // use sessionPath_.
    sessionPath_ = objectPath(reply.arguments().front());
    if (sessionPath_.isEmpty())
        return;
    buses_->system().connect(login1, sessionPath_, properties, QStringLiteral("PropertiesChanged"), this,
                             SLOT(onSessionPropertiesChanged(QString, QVariantMap, QStringList)));
    // Where the session starts from: no unlock yet.
    readLockedHint(LockedHintReading::startsFrom);
}

void DesktopSessionEvents::readLockedHint(LockedHintReading reading) {
    // Readings are numbered so that stale answers are dropped. Example: readings 2 and 3 are in
    // flight and 3 answers first, so lockedHintTaken_ becomes 3 and the answer to 2 is ignored. If
    // PropertiesChanged announces a value while reading 1 is pending, lockedHintOutdated_ becomes
    // 1 and that reading's answer is ignored.
    const std::uint64_t number = ++lockedHintReadings_;
    ask(buses_->system(), propertyCall(login1, sessionPath_, login1Session, QStringLiteral("LockedHint")),
        [this, number, reading](const QDBusMessage& reply) {
            // watchesSession_ is set on any answer to the first reading, an error answer included.
            if (reading == LockedHintReading::startsFrom)
                watchesSession_ = true;
            const QVariant value = propertyValue(reply);
            if (value.metaType().id() != QMetaType::Bool || number <= lockedHintTaken_ || number <= lockedHintOutdated_)
                return;
            lockedHintTaken_ = number;
            // The first reading only records the state; it never fires unlocked.
            if (reading == LockedHintReading::startsFrom)
                locked_ = value.toBool();
            else
                lockedHintIs(value.toBool());
        });
}

void DesktopSessionEvents::lockedHintAnnounced(bool locked) {
    // Every reading asked so far is older than this value.
    lockedHintOutdated_ = lockedHintReadings_;
    // An announced value is applied at once; it also fences off replies to readings sent earlier.
    lockedHintIs(locked);
}

void DesktopSessionEvents::lockedHintIs(bool locked) {
    const bool wasLocked = locked_;
    locked_ = locked;
    // unlocked fires only on a locked-to-unlocked change; a repeated unlocked value does nothing.
    if (wasLocked && !locked && handlers_.unlocked)
        handlers_.unlocked();
}

void DesktopSessionEvents::onSessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                                      const QStringList& invalidated) {
    if (interface != login1Session)
        return;
    // A value sent in the signal is used directly; a LockedHint that is only invalidated is
    // re-read with a new numbered reading.
    if (auto found = changed.find(QStringLiteral("LockedHint")); found != changed.end())
        lockedHintAnnounced(found->toBool());
    else if (invalidated.contains(QStringLiteral("LockedHint")))
        readLockedHint(LockedHintReading::changed);
}

void DesktopSessionEvents::onScreenSaverActiveChanged(bool active) {
    // Tracked apart from LockedHint, so an unlock seen by both routes calls unlocked from each.
    const bool wasActive = screenSaverActive_;
    screenSaverActive_ = active;
    if (wasActive && !active && handlers_.unlocked)
        handlers_.unlocked();
}

void DesktopSessionEvents::onPrepareForSleep(bool starting) {
    // PrepareForSleep carries false when the system resumes; going to sleep reports nothing.
    if (!starting && handlers_.woke)
        handlers_.woke();
}

void DesktopSessionEvents::watchUnits() {
    QDBusConnection session = buses_->session();
    // Connected before subscribing, so no unit falls between the two.
    session.connect(systemd1, systemd1Path, systemd1Manager, QStringLiteral("UnitNew"), this,
                    SLOT(onUnitNew(QDBusMessage)));
    session.connect(systemd1, systemd1Path, systemd1Manager, QStringLiteral("UnitRemoved"), this,
                    SLOT(onUnitRemoved(QDBusMessage)));
    // Subscribe asks the systemd manager to emit unit signals to this connection; an error answer
    // switches to scanning.
    ask(session, methodCall(systemd1, systemd1Path, systemd1Manager, QStringLiteral("Subscribe")),
        [this](const QDBusMessage& reply) { subscribed(reply); });
}

void DesktopSessionEvents::subscribed(const QDBusMessage& reply) {
    watchesUnits_ = reply.type() == QDBusMessage::ReplyMessage;
    if (watchesUnits_)
        return;
    QDBusConnection session = buses_->session();
    session.disconnect(systemd1, systemd1Path, systemd1Manager, QStringLiteral("UnitNew"), this,
                       SLOT(onUnitNew(QDBusMessage)));
    session.disconnect(systemd1, systemd1Path, systemd1Manager, QStringLiteral("UnitRemoved"), this,
                       SLOT(onUnitRemoved(QDBusMessage)));
    // The first scan only records what already runs; the timer then repeats the scan.
    scanProcesses();
    scanTimer_ = loop_->startRepeating(scanInterval, [this] { scanProcesses(); });
}

void DesktopSessionEvents::onUnitNew(const QDBusMessage& message) {
    if (message.arguments().isEmpty())
        return;
    // The unit name is the first argument; units_ holds every name seen and not yet removed.
    const std::string name = message.arguments().front().toString().toStdString();
    // The manager announces a unit again when it is loaded again; a launch
    // is its first appearance.
    if (!units_.insert(name).second)
        return;
    // Units from which desktopIDFromUnit derives no desktop ID are remembered but not reported.
    if (std::optional<std::string> id = DesktopActivityProbes::desktopIDFromUnit(name); id && handlers_.applicationLaunched)
        handlers_.applicationLaunched(*id);
}

void DesktopSessionEvents::onUnitRemoved(const QDBusMessage& message) {
    // Forgetting the name lets a later launch of the same unit be reported again.
    if (!message.arguments().isEmpty())
        units_.erase(message.arguments().front().toString().toStdString());
}

std::set<std::string> DesktopSessionEvents::runningApplications() const {
    std::set<std::string> running;
    std::error_code error;
    const uid_t uid = ::getuid();
    // An iteration error ends the loop quietly, leaving the set partial.
    for (std::filesystem::directory_iterator it(procRoot_, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        pid_t pid = 0;
        // Only names made entirely of digits and greater than zero count as processes; "self" or
        // "12a" is skipped.
        const auto [last, failure] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (failure != std::errc() || last != name.data() + name.size() || pid <= 0)
            continue;
        // Only the user's own processes count.
        if (!ownedByUser(it->path(), uid))
            continue;
        if (std::optional<std::string> id = DesktopActivityProbes::desktopIDOfProcess(procRoot_, pid))
            running.insert(*id);
    }
    return running;
}

void DesktopSessionEvents::scanProcesses() {
    std::set<std::string> now = runningApplications();
    // What ran before the first look was not launched while we watched.
    if (running_ && handlers_.applicationLaunched) {
        for (const std::string& id : now) {
            if (!running_->contains(id))
                handlers_.applicationLaunched(id);
        }
    }
    // Launches are the difference between consecutive scans. Example: {a} followed by {a, b}
    // reports b, while a program closed and reopened between two scans is never reported.
    running_ = std::move(now);
}

void DesktopSessionEvents::currentSSID(std::function<void(std::optional<std::string> name)> done) {
    // Each call makes its own sample, so readings running at the same time do not share state.
    auto sample = std::make_shared<WiFiSample>(buses_->system(), this, static_cast<int>(busCallLimit_.count()),
                                               std::move(done));
    sample->start();
}

} // namespace tallowick
