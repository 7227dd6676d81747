/*
 * Tests how a DialogViewModel turns a Dialog, a Branding and a language list into what the QML
 * views read: resolved texts, plain field and button records, values, errors, icons and a
 * countdown. It also checks that the model raises only the change signals whose value really
 * moved. A Facade hands the model a hand-moved ManualMainLoop, so each fire() is one timer tick,
 * and it records every outcome the model's core reports. Later tests bind the live model into QML
 * hosts and check rendered text, then drive start, keyPressed and keyboardTaken against loop ticks
 * to test the key hold.
 */
#include "TallowickUI/Model/DialogViewModel.hpp"

#include "ManualMainLoop.hpp"
#include "TallowickUI/Model/DialogModel.hpp"
#include "ViewRendering.hpp"

#include <gtest/gtest.h>

namespace tallowick {
namespace {

using testing::ManualMainLoop;
using testing::ViewRender;

// Gives every text an English and a German entry, so a test can tell which language the model
// resolved; the first test asks for "de-DE" and gets the "de" entry.
LocalizedText both(const char* en, const char* de) {
    return LocalizedText(std::map<std::string, std::string>{{"en", en}, {"de", de}});
}

// Builds a dialog with a required text field, a required two-option dropdown, a checkbox with info
// text, a plain "ok" button and a secondary "later" button with deferral choices. Subtitle and
// message have one text only, so they read the same under any language, and the message keeps its
// markdown as raw text.
Dialog formDialog() {
    Dialog dialog("form", both("Device check", "Gerätecheck"));
    dialog.subtitle = LocalizedText("IT department");
    dialog.message = LocalizedText("Please **answer**.");
    // The trailing true makes the field required, which the first test reads back as the record's
    // "required" entry; placeholder and help resolve per language.
    Field name("name", FieldType::text, both("Name", "Name"), both("Jane", "Erika"), both("As on badge", "Wie auf dem Ausweis"),
               std::nullopt, true);
    Field site("site", FieldType::dropdown, both("Site", "Standort"));
    site.required = true;
    site.options = {FieldOption("osl", both("Oslo", "Oslo")), FieldOption("ber", both("Bergen", "Bergen"))};
    Field agree("agree", FieldType::checkbox, both("I agree", "Ich stimme zu"));
    agree.info = both("Read the **policy**", "Lies die Richtlinie");
    dialog.fields = {name, site, agree};
    dialog.buttons = {
        DialogButton("ok", both("Send", "Senden")),
        DialogButton("later", both("Later", "Später"), DialogButtonRole::secondary,
                     {Action(Action::Deferral{{60, 1440}})}),
    };
    // 3600 seconds reads "01:00:00" before start and "59:59" after one tick, so the text drops the
    // hour part once below an hour.
    dialog.timeoutSeconds = 3600;
    return dialog;
}

// Members are built in declaration order, so loop must come before model, which is given the loop
// in the initializer list.
struct Facade {
    explicit Facade(Dialog dialog, Branding branding = {}, std::vector<std::string> languages = {"en"})
        : loop(std::make_shared<ManualMainLoop>()),
          model(std::move(dialog), std::move(branding), std::move(languages), loop) {
        // Appends each finish, so a test can check that exactly one outcome was reported and what
        // it holds.
        model.core().onFinish = [this](const DialogOutcome& outcome) { outcomes.push_back(outcome); };
    }
    std::shared_ptr<ManualMainLoop> loop;
    DialogViewModel model;
    std::vector<DialogOutcome> outcomes;
};

TEST(DialogViewModel, GivesTheViewsResolvedTextsAndPlainRecords) {
    Facade f(formDialog(), Branding{}, {"de-DE"});
    EXPECT_EQ(f.model.title(), QStringLiteral("Gerätecheck"));
    EXPECT_EQ(f.model.subtitle(), QStringLiteral("IT department"));
    EXPECT_EQ(f.model.message(), QStringLiteral("Please **answer**."));
    EXPECT_EQ(f.model.style(), QStringLiteral("window"));

    const QVariantList fields = f.model.fields();
    ASSERT_EQ(fields.size(), 3);
    const QVariantMap name = fields[0].toMap();
    EXPECT_EQ(name.value("id").toString(), QStringLiteral("name"));
    EXPECT_EQ(name.value("type").toString(), QStringLiteral("text"));
    EXPECT_EQ(name.value("placeholder").toString(), QStringLiteral("Erika"));
    EXPECT_EQ(name.value("help").toString(), QStringLiteral("Wie auf dem Ausweis"));
    EXPECT_EQ(name.value("info").toString(), QString());
    EXPECT_TRUE(name.value("required").toBool());
    const QVariantList options = fields[1].toMap().value("options").toList();
    ASSERT_EQ(options.size(), 2);
    EXPECT_EQ(options[1].toMap().value("value").toString(), QStringLiteral("ber"));
    EXPECT_EQ(fields[2].toMap().value("label").toString(), QStringLiteral("Ich stimme zu"));

    const QVariantList buttons = f.model.buttons();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[0].toMap().value("label").toString(), QStringLiteral("Senden"));
    EXPECT_TRUE(buttons[0].toMap().value("deferralOptions").isNull());
    EXPECT_EQ(buttons[1].toMap().value("role").toString(), QStringLiteral("secondary"));
    const QVariantList deferrals = buttons[1].toMap().value("deferralOptions").toList();
    ASSERT_EQ(deferrals.size(), 2);
    EXPECT_EQ(deferrals[1].toMap().value("minutes").toLongLong(), 1440);

    // The dropdown starts on its first option and the checkbox on "false", while the text field
    // has no value until typed.
    EXPECT_EQ(f.model.values(), (QVariantMap{{"site", "osl"}, {"agree", "false"}}));
    EXPECT_EQ(f.model.remainingSeconds(), 3600);
}

// Counts each change signal to check that repeats and no-ops stay silent.
TEST(DialogViewModel, SignalsOnlyWhatChanged) {
    Facade f(formDialog());
    int values = 0, errors = 0, remaining = 0, countdown = 0, busy = 0, finished = 0;
    QObject::connect(&f.model, &DialogViewModel::valuesChanged, [&] { ++values; });
    QObject::connect(&f.model, &DialogViewModel::errorsChanged, [&] { ++errors; });
    QObject::connect(&f.model, &DialogViewModel::remainingSecondsChanged, [&] { ++remaining; });
    QObject::connect(&f.model, &DialogViewModel::countdownTextChanged, [&] { ++countdown; });
    QObject::connect(&f.model, &DialogViewModel::busyButtonIDChanged, [&] { ++busy; });
    QObject::connect(&f.model, &DialogViewModel::finishedChanged, [&] { ++finished; });

    EXPECT_FALSE(f.model.validate());
    // A second failing validate finds the same errors, so errorsChanged stays at one.
    EXPECT_FALSE(f.model.validate());
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(f.model.errors(), (QVariantMap{{"name", "Required"}}));
    // Typing the missing name both sets a value and clears the "Required" error, so each signal
    // fires once more.
    f.model.setValue(QStringLiteral("name"), QStringLiteral("Jane"));
    EXPECT_EQ(values, 1);
    EXPECT_EQ(errors, 2);

    EXPECT_EQ(f.model.countdownText(), QStringLiteral("01:00:00"));
    f.model.start();
    // One tick lowers the remaining seconds and redraws the countdown text, each signalled once.
    f.loop->fire();
    EXPECT_EQ(remaining, 1);
    EXPECT_EQ(countdown, 1);
    EXPECT_EQ(f.model.countdownText(), QStringLiteral("59:59"));

    // An unknown button id is ignored: nothing is marked busy and nothing finishes.
    f.model.press(QStringLiteral("nope"));
    EXPECT_EQ(busy, 0);
    // Pressing "later" marks the button busy and clears it again, hence two busy signals. It also
    // finishes the dialog once with a deferred outcome carrying every value and the 1440 minutes
    // picked.
    f.model.press(QStringLiteral("later"), 1440);
    EXPECT_EQ(busy, 2);
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(f.model.finished());
    ASSERT_EQ(f.outcomes.size(), 1u);
    EXPECT_EQ(f.outcomes[0], (DialogOutcome{RunOutcome::deferred, "later",
                                            {{"name", "Jane"}, {"site", "osl"}, {"agree", "false"}}, 1440}));
}

// With showCountdown off, the seconds still tick and signal on each fire, but the countdown text
// stays empty and never signals.
TEST(DialogViewModel, AHiddenCountdownNeverSignalsItsText) {
    Dialog dialog = formDialog();
    dialog.showCountdown = false;
    dialog.timeoutSeconds = 5;
    Facade f(dialog);
    int remaining = 0, countdown = 0;
    QObject::connect(&f.model, &DialogViewModel::remainingSecondsChanged, [&] { ++remaining; });
    QObject::connect(&f.model, &DialogViewModel::countdownTextChanged, [&] { ++countdown; });
    f.model.start();
    f.loop->fire();
    f.loop->fire();
    EXPECT_EQ(remaining, 2);
    EXPECT_EQ(countdown, 0);
    EXPECT_EQ(f.model.countdownText(), QString());
}

// The notice icon falls back to the branding's default symbol, and its hex colour arrives as a
// QColor. logo(true) picks the dark half of an appearance pair, and a dialog's own .gif icon is
// marked animated. With no branding, the notice icon and the logo are both null.
TEST(DialogViewModel, TheIconFallsBackToTheBrandingsDefaultIcon) {
    Branding branding;
    branding.defaultIcon = MediaRef::symbol(SymbolSpec{"lock.fill", ColorSpec{"#FF9500", std::nullopt}, std::nullopt});
    branding.logo = MediaRef::appearance(MediaRef::path("/logo-light.png"), MediaRef::path("/logo-dark.png"));

    Facade withDefault(formDialog(), branding);
    const QVariantMap icon = withDefault.model.noticeIcon(false).toMap();
    EXPECT_EQ(icon.value("kind").toString(), QStringLiteral("symbol"));
    EXPECT_EQ(icon.value("name").toString(), QStringLiteral("lock.fill"));
    EXPECT_EQ(icon.value("color").value<QColor>(), QColor(0xFF, 0x95, 0x00));
    EXPECT_EQ(withDefault.model.logo(true).toMap().value("path").toString(), QStringLiteral("/logo-dark.png"));

    Dialog own = formDialog();
    own.icon = MediaRef::path("/icon.gif");
    Facade withOwn(own, branding);
    EXPECT_EQ(withOwn.model.icon(true).toMap().value("animated").toBool(), true);

    Facade without(formDialog());
    EXPECT_TRUE(without.model.noticeIcon(false).isNull());
    EXPECT_TRUE(without.model.logo(false).isNull());
}

// The real model behind the form and the notice, not a stand-in.
const QByteArray formHost = R"qml(
import QtQuick
import Tallowick.UI

ThemedItem {
    id: top
    required property var dialogModel
    width: 560
    implicitHeight: form.implicitHeight + 40
    Rectangle { anchors.fill: parent; color: top.env.windowBackground }
    FieldsView {
        id: form
        objectName: "fields"
        x: 20
        y: 20
        width: parent.width - 40
        env: top.env
        model: top.dialogModel
    }
}
)qml";

// Binds FieldsView to the live model. An empty required field shows no error until validate runs;
// the error then replaces the field's help text, and typing a name brings the help back.
TEST(DialogViewModel, DrivesTheFormView) {
    Facade f(formDialog());
    ViewEnvironment env;
    ViewRender render;
    ASSERT_TRUE(render.loadSource(formHost, {{"env", QVariant::fromValue(&env)},
                                             {"dialogModel", QVariant::fromValue(static_cast<QObject*>(&f.model))}}))
        << render.errors().toStdString();
    render.grab(QStringLiteral("dialog-model-form"));
    EXPECT_FALSE(render.texts().contains(QStringLiteral("Required")));
    EXPECT_TRUE(render.texts().contains(QStringLiteral("Oslo"))) << "a required dropdown starts on its first option";

    f.model.validate();
    // Setting a different field leaves the name's error in place.
    f.model.setValue(QStringLiteral("agree"), QStringLiteral("true"));
    render.grab(QStringLiteral("dialog-model-form-invalid"));
    const QStringList texts = render.texts();
    EXPECT_TRUE(texts.contains(QStringLiteral("Required")));
    EXPECT_FALSE(texts.contains(QStringLiteral("As on badge"))) << "the message replaces the help text";

    f.model.setValue(QStringLiteral("name"), QStringLiteral("Jane"));
    render.grab();
    EXPECT_FALSE(render.texts().contains(QStringLiteral("Required")));
    EXPECT_TRUE(render.texts().contains(QStringLiteral("Jane")));
    EXPECT_TRUE(render.texts().contains(QStringLiteral("As on badge")));
}

const QByteArray noticeHost = R"qml(
import QtQuick
import Tallowick.UI

Rectangle {
    id: top
    required property ViewEnvironment env
    required property var dialogModel
    width: notice.width + 60
    implicitHeight: notice.implicitHeight + 60
    color: env.windowBackground
    LoginWindowNoticeView {
        id: notice
        objectName: "notice"
        x: 30
        y: 30
        env: top.env
        model: top.dialogModel
    }
}
)qml";

// For each dialog size, the login-window notice renders 500 wide with a 40-wide icon in the
// branding's orange. It shows the title but hides subtitle, buttons, fields and support text.
TEST(DialogViewModel, TheNoticeShowsOnlyIconTitleAndMessage) {
    Branding branding;
    branding.defaultIcon = MediaRef::symbol(SymbolSpec{"lock.fill", ColorSpec{"#FF9500", std::nullopt}, std::nullopt});
    branding.logo = MediaRef::symbol(SymbolSpec{"gear", std::nullopt, std::nullopt});
    branding.supportText = LocalizedText("Call the help desk");
    Dialog dialog = formDialog();
    dialog.style = DialogStyle::loginwindow;
    for (const DialogSize size : allDialogSizes) {
        dialog.size = size;
        Facade f(dialog, branding);
        ViewEnvironment env;
        ViewRender render;
        ASSERT_TRUE(render.loadSource(noticeHost,
                                      {{"env", QVariant::fromValue(&env)},
                                       {"dialogModel", QVariant::fromValue(static_cast<QObject*>(&f.model))}}))
            << render.errors().toStdString();
        const QImage image = render.grab(QStringLiteral("dialog-model-notice-") +
                                         QString::fromUtf8(rawValue(size).data(), rawValue(size).size()));
        EXPECT_EQ(image.width(), 500);
        QQuickItem* icon = render.find(QStringLiteral("icon"));
        ASSERT_TRUE(icon && icon->isVisible());
        EXPECT_EQ(icon->width(), 40);
        // The 40×40 box at (48, 48) must hold the default icon's colour within a tolerance of 30.
        EXPECT_TRUE(testing::containsColor(image, QRect(48, 48, 40, 40), QColor(0xFF, 0x95, 0x00), 30));
        const QStringList texts = render.texts();
        EXPECT_TRUE(texts.contains(QStringLiteral("Device check")));
        for (const char* hidden : {"IT department", "Send", "Later", "Name", "Call the help desk"})
            EXPECT_FALSE(texts.contains(QString::fromLatin1(hidden))) << hidden;
        // The countdown never starts for the view alone.
        EXPECT_EQ(f.loop->timersStarted, 0);
    }
}

// Keys that would answer a dialog are held from its start until the
// keyboard has been quiet for a second (KeyHold; here four quarters of the
// hand-moved loop, whatever the countdown does meanwhile); a key that
// reaches the dialog starts the second again. The hold is said once as it
// starts and once as it ends, and its timer goes with it.
TEST(DialogViewModel, HoldsKeysUntilTheKeyboardHasBeenQuietForASecond) {
    Facade facade(formDialog());
    // Sets a one-second hold; the test's existing comment reads four fire() calls as that second.
    facade.model.setKeyHold(std::chrono::milliseconds(1000));
    int changes = 0;
    QObject::connect(&facade.model, &DialogViewModel::keysHeldChanged, [&] { ++changes; });
    EXPECT_FALSE(facade.model.keysHeld()) << "nothing is held before the dialog is on screen";
    // Counted before start, so the later check can tell that only the countdown's timer was added
    // and the hold's timer is gone.
    const std::size_t timersBefore = facade.loop->runningTimers();
    facade.model.start();
    EXPECT_TRUE(facade.model.keysHeld());
    EXPECT_EQ(changes, 1);
    facade.loop->runPosted();
    EXPECT_TRUE(facade.model.keysHeld()) << "posted work is no time passing";
    for (int quarter = 0; quarter < 3; ++quarter)
        facade.loop->fire();
    // After three quarters, a key restarts the second, so three more quarters still leave the keys
    // held.
    facade.model.keyPressed();
    for (int quarter = 0; quarter < 3; ++quarter)
        facade.loop->fire();
    EXPECT_TRUE(facade.model.keysHeld()) << "the key started the second again";
    facade.loop->fire();
    EXPECT_FALSE(facade.model.keysHeld());
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(facade.loop->runningTimers(), timersBefore + 1) << "only the countdown's timer runs on";
    // Started again (the view comes on screen again), nothing is held anew.
    facade.model.start();
    // Calling start again neither holds keys nor signals.
    facade.loop->fire();
    EXPECT_FALSE(facade.model.keysHeld());
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(facade.outcomes.empty());
}

// The dialog getting the keyboard where nothing says the keyboard was quiet
// holds its keys again, for a second of no key reaching it.
TEST(DialogViewModel, HoldsKeysAgainWhenItGetsTheKeyboardWhileThePersonMayBeTyping) {
    Facade facade(formDialog());
    facade.model.setKeyHold(std::chrono::milliseconds(1000));
    // Lets the first hold run out over four ticks before watching for changes.
    facade.model.start();
    for (int quarter = 0; quarter < 4; ++quarter)
        facade.loop->fire();
    ASSERT_FALSE(facade.model.keysHeld());
    int changes = 0;
    QObject::connect(&facade.model, &DialogViewModel::keysHeldChanged, [&] { ++changes; });
    // Getting the keyboard with nothing to say it was quiet holds keys for another second of no
    // key.
    facade.model.keyboardTaken();
    EXPECT_TRUE(facade.model.keysHeld());
    EXPECT_EQ(changes, 1);
    for (int quarter = 0; quarter < 4; ++quarter)
        facade.loop->fire();
    EXPECT_FALSE(facade.model.keysHeld());
    EXPECT_EQ(changes, 2);
    // The desktop says the keyboard was left alone: getting it again holds
    // nothing.
    facade.model.setDesktopIdle([] { return std::optional(std::chrono::milliseconds(5000)); });
    facade.model.keyboardTaken();
    EXPECT_FALSE(facade.model.keysHeld()) << "the desktop is read as the keyboard comes";
}

// A zero-length hold leaves keys free from the moment the dialog starts.
TEST(DialogViewModel, AHoldOfNothingHoldsNoKey) {
    Facade facade(formDialog());
    facade.model.setKeyHold(std::chrono::milliseconds(0));
    facade.model.start();
    EXPECT_FALSE(facade.model.keysHeld());
}

} // namespace
} // namespace tallowick
