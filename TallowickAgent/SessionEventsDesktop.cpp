#include "TallowickAgent/SessionEventsDesktop.hpp"

#include "TallowickAgent/DesktopActivityProbes.hpp"
#include "TallowickAgent/SessionDiscovery.hpp"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusReply>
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

// Start-up questions and the Wi-Fi sample; a busy bus may take a while.
constexpr int questionTimeoutMs = 5000;
constexpr auto scanInterval = std::chrono::seconds(2);
constexpr unsigned wifiDeviceType = 2;

QDBusMessage call(const QDBusConnection& bus, const QString& service, const QString& path, const QString& interface,
                  const QString& member, const QVariantList& arguments = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, member);
    message.setArguments(arguments);
    return DesktopBuses::call(bus, message, questionTimeoutMs);
}

// One property through org.freedesktop.DBus.Properties.Get; invalid when
// there is none.
QVariant busProperty(const QDBusConnection& bus, const QString& service, const QString& path, const QString& interface,
                  const QString& name) {
    const QDBusMessage reply = call(bus, service, path, properties, QStringLiteral("Get"), {interface, name});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
        return {};
    return reply.arguments().front().value<QDBusVariant>().variant();
}

QString objectPath(const QVariant& value) {
    if (value.canConvert<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return {};
}

bool ownedByUser(const std::filesystem::path& process, uid_t uid) {
    struct stat info {};
    return ::stat(process.c_str(), &info) == 0 && info.st_uid == uid;
}

} // namespace

DesktopSessionEvents::DesktopSessionEvents(std::shared_ptr<DesktopBuses> buses, std::shared_ptr<MainLoop> loop,
                                           std::filesystem::path procRoot,
                                           std::function<std::optional<std::string>()> sessionID)
    : buses_(std::move(buses)), loop_(std::move(loop)), procRoot_(std::move(procRoot)),
      sessionID_(sessionID ? std::move(sessionID) : [] {
          std::optional<SeatSession> session = agentLoginSession();
          return session ? std::optional(session->id) : std::nullopt;
      }) {}

DesktopSessionEvents::~DesktopSessionEvents() = default;

void DesktopSessionEvents::start(Handlers handlers) {
    handlers_ = std::move(handlers);
    QDBusConnection system = buses_->system();
    system.connect(login1, login1Path, login1Manager, QStringLiteral("PrepareForSleep"), this,
                   SLOT(onPrepareForSleep(bool)));
    watchSession();
    // Screensavers name their object differently; the owner of the name
    // is what counts.
    QDBusConnection session = buses_->session();
    for (const QString& name : {QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("org.gnome.ScreenSaver")}) {
        session.connect(name, QString(), name, QStringLiteral("ActiveChanged"), this,
                        SLOT(onScreenSaverActiveChanged(bool)));
    }
    watchUnits();
}

void DesktopSessionEvents::watchSession() {
    QDBusConnection system = buses_->system();
    QDBusMessage reply = call(system, login1, login1Path, login1Manager, QStringLiteral("GetSessionByPID"),
                              {static_cast<uint>(::getpid())});
    if (reply.type() != QDBusMessage::ReplyMessage) {
        // A process outside any session (started by the user manager)
        // serves the user's session all the same.
        const std::optional<std::string> id = sessionID_();
        if (!id)
            return;
        reply = call(system, login1, login1Path, login1Manager, QStringLiteral("GetSession"),
                     {QString::fromStdString(*id)});
        if (reply.type() != QDBusMessage::ReplyMessage)
            return;
    }
    if (reply.arguments().size() != 1)
        return;
    sessionPath_ = objectPath(reply.arguments().front());
    if (sessionPath_.isEmpty())
        return;
    system.connect(login1, sessionPath_, properties, QStringLiteral("PropertiesChanged"), this,
                   SLOT(onSessionPropertiesChanged(QString, QVariantMap, QStringList)));
    locked_ = readLockedHint().value_or(false);
}

std::optional<bool> DesktopSessionEvents::readLockedHint() const {
    const QVariant value =
        busProperty(buses_->system(), login1, sessionPath_, login1Session, QStringLiteral("LockedHint"));
    if (value.metaType().id() != QMetaType::Bool)
        return std::nullopt;
    return value.toBool();
}

void DesktopSessionEvents::lockedHintIs(bool locked) {
    const bool wasLocked = locked_;
    locked_ = locked;
    if (wasLocked && !locked && handlers_.unlocked)
        handlers_.unlocked();
}

void DesktopSessionEvents::onSessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                                      const QStringList& invalidated) {
    if (interface != login1Session)
        return;
    if (auto found = changed.find(QStringLiteral("LockedHint")); found != changed.end()) {
        lockedHintIs(found->toBool());
    } else if (invalidated.contains(QStringLiteral("LockedHint"))) {
        if (std::optional<bool> locked = readLockedHint())
            lockedHintIs(*locked);
    }
}

void DesktopSessionEvents::onScreenSaverActiveChanged(bool active) {
    const bool wasActive = screenSaverActive_;
    screenSaverActive_ = active;
    if (wasActive && !active && handlers_.unlocked)
        handlers_.unlocked();
}

void DesktopSessionEvents::onPrepareForSleep(bool starting) {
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
    const QDBusMessage reply = call(session, systemd1, systemd1Path, systemd1Manager, QStringLiteral("Subscribe"));
    watchesUnits_ = reply.type() == QDBusMessage::ReplyMessage;
    if (watchesUnits_)
        return;
    session.disconnect(systemd1, systemd1Path, systemd1Manager, QStringLiteral("UnitNew"), this,
                       SLOT(onUnitNew(QDBusMessage)));
    session.disconnect(systemd1, systemd1Path, systemd1Manager, QStringLiteral("UnitRemoved"), this,
                       SLOT(onUnitRemoved(QDBusMessage)));
    scanProcesses();
    scanTimer_ = loop_->startRepeating(scanInterval, [this] { scanProcesses(); });
}

void DesktopSessionEvents::onUnitNew(const QDBusMessage& message) {
    if (message.arguments().isEmpty())
        return;
    const std::string name = message.arguments().front().toString().toStdString();
    // The manager announces a unit again when it is loaded again; a launch
    // is its first appearance.
    if (!units_.insert(name).second)
        return;
    if (std::optional<std::string> id = DesktopActivityProbes::desktopIDFromUnit(name); id && handlers_.applicationLaunched)
        handlers_.applicationLaunched(*id);
}

void DesktopSessionEvents::onUnitRemoved(const QDBusMessage& message) {
    if (!message.arguments().isEmpty())
        units_.erase(message.arguments().front().toString().toStdString());
}

std::set<std::string> DesktopSessionEvents::runningApplications() const {
    std::set<std::string> running;
    std::error_code error;
    const uid_t uid = ::getuid();
    for (std::filesystem::directory_iterator it(procRoot_, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        pid_t pid = 0;
        const auto [last, failure] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (failure != std::errc() || last != name.data() + name.size() || pid <= 0)
            continue;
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
    running_ = std::move(now);
}

std::optional<std::string> DesktopSessionEvents::currentSSID() {
    QDBusConnection system = buses_->system();
    const QDBusMessage devices =
        call(system, networkManager, networkManagerPath, networkManager, QStringLiteral("GetDevices"));
    if (devices.type() != QDBusMessage::ReplyMessage || devices.arguments().size() != 1)
        return std::nullopt;
    QList<QDBusObjectPath> paths;
    const QDBusArgument list = devices.arguments().front().value<QDBusArgument>();
    list >> paths;
    for (const QDBusObjectPath& device : paths) {
        const QVariant type = busProperty(system, networkManager, device.path(),
                                       QStringLiteral("org.freedesktop.NetworkManager.Device"),
                                       QStringLiteral("DeviceType"));
        if (!type.isValid() || type.toUInt() != wifiDeviceType)
            continue;
        const QString accessPoint = objectPath(busProperty(system, networkManager, device.path(),
                                                        QStringLiteral("org.freedesktop.NetworkManager.Device.Wireless"),
                                                        QStringLiteral("ActiveAccessPoint")));
        if (accessPoint.isEmpty() || accessPoint == QLatin1String("/"))
            continue;
        const QVariant ssid = busProperty(system, networkManager, accessPoint,
                                       QStringLiteral("org.freedesktop.NetworkManager.AccessPoint"),
                                       QStringLiteral("Ssid"));
        const QByteArray bytes = ssid.toByteArray();
        if (bytes.isEmpty())
            continue;
        // Network names are bytes; invalid sequences become U+FFFD.
        return QString::fromUtf8(bytes).toStdString();
    }
    return std::nullopt;
}

} // namespace tallowick
