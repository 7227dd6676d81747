/*
 * Backs the About window for QML: the fixed version and credit texts come from AboutComponents and
 * this build's identity, and the component rows are turned into maps. The constructor builds the
 * rows once, with the daemon not yet checked. checkDaemon() starts a ping on the DaemonLink's
 * thread, and pingOnce posts the outcome back to the main thread. There daemonCheckFinished stores
 * it, emits daemonChanged and rebuilds the rows, which looks at the installed files again. A
 * QPointer carries the model across threads, so a result that arrives after the model is destroyed
 * is dropped.
 */
#include "TallowickKit/IPC/DaemonMessages.hpp"
#include "TallowickKit/System/Identity.hpp"

#include "Tallowick/AboutModel.hpp"

#include "Tallowick/DaemonLink.hpp"
#include "TallowickUI/Markdown/InlineMarkdown.hpp"

#include <QPointer>

namespace tallowick {
namespace {

// Any reply but a pong, and any failure, means the daemon does not run as
// far as this window is concerned; nothing else is shown of a failure.
asio::awaitable<void> pingOnce(DaemonClient& client, QPointer<AboutModel> model) {
    // Stays empty unless the reply is a Pong, so another reply type or a caught exception both
    // read as "not running".
    std::optional<std::string> version;
    try {
        DaemonResponse reply = co_await client.send(DaemonRequest::Ping{});
        if (const auto* pong = reply.as<DaemonResponse::Pong>())
            version = pong->daemonVersion;
    } catch (const std::exception&) {
    }
    // Reached after a pong, another reply or a caught std::exception alike, so daemonChecked
    // becomes true and the row leaves its "checking…" state.
    postToMainThread(model, [version](AboutModel& m) { m.daemonCheckFinished(version); });
}

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

} // namespace

AboutModel::AboutModel(DaemonLink& link, InstalledLayout layout, AppVersionInfo info, QObject* parent)
    : QObject(parent), link_(link), layout_(std::move(layout)), info_(std::move(info)) {
    // Built before any ping, so the daemon row starts as "checking…" with the missing-version
    // dash.
    rebuildComponents();
}

void AboutModel::checkDaemon() {
    QPointer<AboutModel> self(this);
    // The lambda holds its own copy of the QPointer and hands it to pingOnce by value, because the
    // coroutine frame outlives this call.
    link_.start([self](DaemonClient& client) { return pingOnce(client, self); });
}

QString AboutModel::appVersion() const {
    // Falls back to the build's Identity::version when no short version was supplied.
    return info_.shortVersion ? text(*info_.shortVersion) : text(std::string(Identity::version));
}

QString AboutModel::appBuild() const {
    return info_.build ? text(*info_.build) : QStringLiteral("1");
}

QString AboutModel::versionLine() const {
    // E.g. short version "0.1.4" with no build gives "Version 0.1.4 (build 1)".
    return QStringLiteral("Version %1 (build %2)").arg(appVersion(), appBuild());
}

QString AboutModel::summary() const {
    return QStringLiteral(
        "Messages from IT, right on time. Tallowick shows MDM-driven dialogs, forms and reminders to Linux "
        "users \u2014 triggered by scripts or configuration profiles, with DDM-style workflows that follow up "
        "until the job is done.");
}

QString AboutModel::daemonVersion() const {
    // Empty both before the check and when no pong came; daemonChecked tells the two apart.
    return daemonVersion_ ? text(*daemonVersion_) : QString();
}

QVariantList AboutModel::credits() const {
    QVariantList list;
    for (const Credit& credit : AboutComponents::credits()) {
        // The name is bolded and linked in Markdown and then rendered to rich text; e.g. name N
        // and URL U give "[**N**](U)".
        const std::string link =
            InlineMarkdown::richTextOf("[**" + credit.name + "**](" + credit.url + ")");
        QVariantMap row;
        row[QStringLiteral("name")] = text(credit.name);
        row[QStringLiteral("url")] = text(credit.url);
        row[QStringLiteral("description")] = text(credit.description);
        row[QStringLiteral("license")] = text(credit.license);
        row[QStringLiteral("linkHtml")] = text(link);
        // Escaped as plain text, not read as Markdown, so characters in the description or licence
        // show literally.
        row[QStringLiteral("restHtml")] = text(InlineMarkdown::escapeHtml(
            "  \u2014  " + credit.description + " \u00B7 " + credit.license));
        list.push_back(row);
    }
    return list;
}

QString AboutModel::frameworksLine() const {
    return text(AboutComponents::frameworksLine());
}

void AboutModel::daemonCheckFinished(std::optional<std::string> version) {
    // State is stored before the signal so that QML reads the new values when it reacts.
    daemonVersion_ = std::move(version);
    daemonChecked_ = true;
    emit daemonChanged();
    // Rebuilt after storing, so the daemon row reflects the new version and the checked state.
    rebuildComponents();
}

void AboutModel::rebuildComponents() {
    // appVersion() already has its fallback applied, so the app row never shows an empty version.
    const ComponentFacts facts{appVersion().toStdString(), daemonVersion_, daemonChecked_};
    QVariantList rows;
    // list() checks the agent and CLI files on disk on each call, so every rebuild shows the
    // installation as it is now.
    for (const Component& component : AboutComponents::list(layout_, facts)) {
        QVariantMap row;
        row[QStringLiteral("name")] = text(component.name);
        row[QStringLiteral("detail")] = text(component.detail);
        row[QStringLiteral("version")] = text(component.version);
        row[QStringLiteral("ok")] = component.ok;
        row[QStringLiteral("accessibleText")] =
            text(component.name + ", " + component.detail + ", " + component.version);
        rows.push_back(row);
    }
    // Replaced whole, and componentsChanged is emitted on every rebuild, even when no row differs.
    components_ = rows;
    emit componentsChanged();
}

} // namespace tallowick
