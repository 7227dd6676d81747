// The real Tallowick program on the test display, driven from outside
// through the X server as a person would: windows found by their titles,
// keys pressed with the test extension.

#include "AppTestSupport.hpp"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace tallowick::testing {
namespace {

// The X window ids of mapped windows whose title is exactly `title`.
QStringList windowsTitled(const QString& title) {
    QProcess search;
    search.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                             QStringLiteral("--name"), QLatin1Char('^') + title + QLatin1Char('$')});
    search.waitForFinished(10000);
    return QString::fromUtf8(search.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

TEST(TallowickProgram, TheAboutFlagOpensAboutAndReturnClosesIt) {
    QProcess app;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& entry : appTestEnvironment())
        environment.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
    environment.insert(QStringLiteral("TALLOWICK_APPEARANCE"), QStringLiteral("dark"));
    // A program that is ended by a signal reports no leaks; the X libraries
    // need the suppressions this test program has too.
    QString sanitizer = environment.value(QStringLiteral("ASAN_OPTIONS"));
    if (!sanitizer.isEmpty())
        sanitizer += QLatin1Char(':');
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       sanitizer + QStringLiteral("detect_leaks=0:suppressions=" TALLOWICK_SOURCE_DIR "/tests/asan.supp"));
    app.setProcessEnvironment(environment);
    app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    app.start(QStringLiteral(TALLOWICK_BINARY_DIR "/Tallowick/Tallowick"), {QStringLiteral("--about")});
    ASSERT_TRUE(app.waitForStarted(10000));

    ASSERT_TRUE(waitUntil([] { return windowsTitled("About Tallowick").size() == 1; }, std::chrono::seconds(60)))
        << "no About window";
    EXPECT_TRUE(waitUntil([] { return windowsTitled("Tallowick").size() == 1; }));
    const QString about = windowsTitled("About Tallowick").value(0);

    EXPECT_TRUE(run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), about,
                                                 QStringLiteral("key"), QStringLiteral("Return")}));
    EXPECT_TRUE(waitUntil([] { return windowsTitled("About Tallowick").isEmpty(); })) << "Return left it open";
    // The status window stays, and so does the program.
    EXPECT_EQ(windowsTitled("Tallowick").size(), 1);
    EXPECT_EQ(app.state(), QProcess::Running);

    app.terminate();
    if (!app.waitForFinished(10000)) {
        app.kill();
        app.waitForFinished(10000);
    }
}

} // namespace
} // namespace tallowick::testing
