#include "tallowick_preview/PreviewRun.hpp"

#include "TallowickKit/Logging/Log.hpp"  // before Qt, which defines `emit`
#include "TallowickUI/Presenter/DialogPresenter.hpp"
#include "TallowickUI/Snapshot/DialogSnapshot.hpp"
#include "TallowickUI/Toolkit/DesktopAccessibility.hpp"
#include "TallowickUI/Toolkit/ViewToolkit.hpp"
#include "tallowick_cli/CommandSupport.hpp"
#include "tallowick_cli/FilePath.hpp"
#include "tallowick_cli/PrintJSON.hpp"
#include "tallowick_preview/PreviewPreparation.hpp"

#include <QGuiApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string_view>

#include <unistd.h>

namespace tallowick::preview {
namespace {

// Writes what a press would do and lets every press succeed.
class PreviewActionHandler final : public DialogActionHandler {
public:
    void perform(const DialogButton& button, const FieldValueMap&, std::optional<std::int64_t>, PressCause,
                 Completion done) override {
        for (const Action& action : button.actions)
            std::cerr << "[preview] would run " << actionText(action) << '\n';
        std::cerr << std::flush;
        done(true);
    }
};

struct ApplicationArguments {
    int argc = 1;
    char name[20] = "tallowick-preview";
    char* argv[2] = {name, nullptr};
};

[[noreturn]] void writeSnapshot(const PreparedPreview& prepared, const cli::PreviewOptions& options) {
    DialogSnapshot::prepareProcess();
    ApplicationArguments arguments;
    QGuiApplication app(arguments.argc, arguments.argv);
    const std::optional<QByteArray> png = DialogSnapshot::png(prepared.dialog, prepared.branding, options.dark,
                                                              prepared.languages, options.showValidation);
    if (!png)
        throw cli::fail("Rendering failed", rawValue(ExitCode::internalError));
    const std::filesystem::path target = cli::resolvedFilePath(*options.snapshot);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(png->constData(), png->size());
    out.close();
    if (!out)
        throw std::runtime_error("Cannot write " + target.string());
    std::cout << *options.snapshot << '\n' << std::flush;
    // Ends at once: Qt Quick's software renderer keeps caches that are only
    // released (or reported as leaks) in a slow teardown.
    std::_Exit(0);
}

[[noreturn]] void presentWindow(const PreparedPreview& prepared) {
    if (!ViewToolkit::choosePlatform())
        throw cli::fail("No display to show the preview on (use --snapshot to write an image)",
                        rawValue(ExitCode::internalError));
    ViewToolkit::prepareProcess();
    ApplicationArguments arguments;
    QGuiApplication app(arguments.argc, arguments.argv);
    app.setQuitOnLastWindowClosed(false);
    ViewToolkit::initialize();
    // A screen reader started while the window is open finds it.
    DesktopAccessibility::follow();
    logDebug(LogCategory::ui, "Preview app launched");

    Dialog shown = prepared.dialog;
    if (shown.style == DialogStyle::banner) {
        std::cerr << "Banner previewed as a window.\n" << std::flush;
        shown.style = DialogStyle::window;
    }
    DialogPresenter presenter;
    presenter.languages = prepared.languages;
    std::optional<RunResult> result;
    logDebug(LogCategory::ui, "Preview task started");
    presenter.present(shown, prepared.branding, std::make_shared<PreviewActionHandler>(),
                      [&](const DialogOutcome& outcome) {
                          // The exit status is worked out against the dialog
                          // as configured (a banner stays a banner).
                          result = previewResult(prepared.dialog, outcome.outcome, outcome.buttonID,
                                                 outcome.fields, outcome.deferMinutes);
                          // On the loop's next turn: the outcome may come from a
                          // screen reader's call, answered once this returns.
                          QTimer::singleShot(0, &app, [] { QCoreApplication::exit(0); });
                      });
    app.exec();
    if (!result)
        throw cli::fail("The preview ended without an outcome", rawValue(ExitCode::internalError));
    DesktopAccessibility::flush();
    cli::printJSON(writeRunResult(*result), std::cout);
    std::cout.flush();
    std::cerr.flush();
    // Ends at once: nothing is left to do, and the web engine's teardown
    // would only delay the status.
    std::_Exit(result->exitCode);
}

} // namespace

int runPreview(const cli::PreviewOptions& options) {
    if (const char* verbose = std::getenv("TALLOWICK_VERBOSE"); verbose && std::string_view(verbose) == "1") {
        Log::shared().echoToStderr = true;
        Log::shared().setMinimumLevel(LogLevel::debug);
    }
    const PreparedPreview prepared = preparePreview(options, std::cerr);
    if (options.snapshot)
        writeSnapshot(prepared, options);
    presentWindow(prepared);
}

} // namespace tallowick::preview
