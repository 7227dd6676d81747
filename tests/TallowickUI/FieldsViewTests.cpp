#include "ViewRendering.hpp"

#include "TallowickUI/Markdown/MarkdownBridge.hpp"

#include <QFile>
#include <QQmlContext>
#include <QQmlProperty>
#include <QQuickImageProvider>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>

namespace tallowick {
namespace {

using testing::ViewRender;

// A form host with a stand-in for the dialog model: it keeps values and
// errors as the real model does and lets the test set them.
const QByteArray fieldsHost = R"qml(
import QtQuick
import Tallowick.UI

ThemedItem {
    id: top
    property var fieldsList: []
    property var initialValues: ({})
    property var initialErrors: ({})
    property alias model: mock
    width: 560
    implicitHeight: form.implicitHeight + 40

    QtObject {
        id: mock
        property var fields: top.fieldsList
        property var values: top.initialValues
        property var errors: top.initialErrors
        property int writes: 0
        function setValue(id, value) {
            const next = Object.assign({}, values)
            next[id] = value
            values = next
            writes += 1
        }
    }
    Rectangle { anchors.fill: parent; color: top.env.windowBackground }
    FieldsView {
        id: form
        objectName: "fields"
        x: 20
        y: 20
        width: parent.width - 40
        env: top.env
        model: mock
    }
}
)qml";

QVariantMap fieldMap(const char* id, const char* type, const char* label, QVariantMap extra = {}) {
    QVariantMap map{{"id", id}, {"type", type}, {"label", label}, {"required", false}, {"options", QVariantList{}}};
    // QVariantMap::insert replaces an existing key, so {"required", true} in extra overrides the
    // default false rather than adding a second entry.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

// Two choices shared by the dropdown and radio fields; values are stored and labels are shown, so
// a test can tell which of the two reached the model.
QVariantList options() {
    return {QVariantMap{{"value", "mac"}, {"label", "MacBook"}}, QVariantMap{{"value", "pc"}, {"label", "Desktop PC"}}};
}

// Ten fields, one for each type the form supports. Their required flags, placeholders, help and
// info texts give the tests something to find in each row.
QVariantList everyFieldType() {
    return {
        fieldMap("name", "text", "Name", {{"required", true}, {"placeholder", "Jane Appleseed"}, {"help", "As on your badge"}}),
        fieldMap("pin", "secure", "PIN", {{"placeholder", "4 digits"}}),
        fieldMap("count", "number", "Monitors", {{"info", "Count **external** screens only."}}),
        fieldMap("notes", "textarea", "Notes", {{"help", "Anything else?"}}),
        fieldMap("device", "dropdown", "Device", {{"options", options()}}),
        fieldMap("kind", "dropdown", "Kind", {{"required", true}, {"options", options()}}),
        fieldMap("where", "radio", "Where", {{"options", options()}}),
        fieldMap("agree", "checkbox", "I agree", {{"required", true}}),
        fieldMap("vpn", "toggle", "Use VPN"),
        fieldMap("when", "date", "Date", {{"help", "Pick a weekday"}}),
    };
}

// Starting values for some fields, all as strings: booleans as "false", the date as
// year-month-day, and notes with a line feed to exercise the textarea. Fields missing here, such
// as device and where, start without a value.
QVariantMap seededValues() {
    return {{"kind", "mac"}, {"agree", "false"}, {"vpn", "false"}, {"when", "2026-03-15"}, {"notes", "one\ntwo"}};
}

// The form of every field type, with the stand-in model's starting state.
bool loadForm(ViewRender& render, ViewEnvironment& env, const QVariantMap& state = {}) {
    // The caller's state supplies initialValues and initialErrors; env and fieldsList are inserted
    // afterwards, so they win over any same keys in state.
    QVariantMap properties = state;
    properties.insert("env", QVariant::fromValue(&env));
    properties.insert("fieldsList", everyFieldType());
    return render.loadSource(fieldsHost, properties);
}

// The control of one field's row.
QQuickItem* control(const ViewRender& render, const char* id) {
    // Rows are named "field-" plus the field id. EXPECT_TRUE rather than ASSERT_TRUE is used
    // because gtest ASSERT cannot run in a function that returns a value.
    QQuickItem* row = render.find(QStringLiteral("field-") + id);
    EXPECT_TRUE(row) << id;
    // findChild searches all descendants, so the control is found however deeply the row nests it;
    // a missing row yields nullptr instead of crashing here.
    return row ? row->findChild<QQuickItem*>("control") : nullptr;
}

// Same form in each scheme with seeded values and an error on count; each pass builds its own
// environment and render so nothing carries over between schemes.
TEST(FieldsView, RendersEveryFieldTypeInLightAndDark) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ViewEnvironment env;
        env.setDark(dark);
        ViewRender render;
        ASSERT_TRUE(loadForm(render, env, {{"initialValues", seededValues()},
                                           {"initialErrors", QVariantMap{{"count", "Must be a number"}}}}))
            << render.errors().toStdString();
        // The host is 560 wide, so the grab must keep that width exactly.
        const QImage image = render.grab(dark ? "fields-dark" : "fields-light");
        EXPECT_EQ(image.width(), 560);
        // The form's group is drawn in the control background from edge to edge of the content.
        EXPECT_EQ(image.pixelColor(30, 40), env.controlBackground());
        // (10, 10) falls in the 20-pixel margin around the form, where only the host's
        // window-coloured rectangle is drawn.
        EXPECT_EQ(image.pixelColor(10, 10), env.windowBackground());
        // The error message is drawn in red.
        QQuickItem* error = render.find("field-count")->findChild<QQuickItem*>("error");
        ASSERT_TRUE(error);
        // The error item's scene position and size give the rectangle in the grabbed image where
        // red must appear.
        const QPointF at = error->mapToScene(QPointF(0, 0));
        EXPECT_TRUE(testing::containsColor(image, QRect(at.toPoint(), QSize(int(error->width()), int(error->height()))),
                                           env.red(), 40));
    }
}

// Checks what the form shows on load, from the seeded values alone, without any edit.
TEST(FieldsView, ShowsLabelsMarkersAndEntries) {
    ViewEnvironment env;
    ViewRender render;
    ASSERT_TRUE(loadForm(render, env, {{"initialValues", seededValues()}}))
        << render.errors().toStdString();
    render.grab();
    const QStringList texts = render.texts();
    // A required field's label gets " *" appended; PIN is optional and so shows its bare label.
    EXPECT_TRUE(texts.contains("Name *"));
    EXPECT_TRUE(texts.contains("PIN"));
    EXPECT_TRUE(texts.contains("I agree *"));
    EXPECT_TRUE(texts.contains("As on your badge"));

    // An optional dropdown offers "—" first and shows it for no value; a
    // required one starts on the seeded first option.
    QQuickItem* device = control(render, "device");
    ASSERT_TRUE(device);
    // Three entries: the "—" entry for no value plus the two options. The required kind dropdown
    // has only the two options and shows MacBook from its seeded "mac".
    EXPECT_EQ(device->property("count").toInt(), 3);
    EXPECT_EQ(device->property("currentIndex").toInt(), 0);
    EXPECT_EQ(device->property("currentText").toString(), QString::fromUtf8("\u2014"));
    QQuickItem* kind = control(render, "kind");
    EXPECT_EQ(kind->property("count").toInt(), 2);
    EXPECT_EQ(kind->property("currentText").toString(), "MacBook");
    // A radio group offers only the options, none chosen without a value.
    QList<QQuickItem*> radios;
    // The radio group's children include items that are not entries; only children with a
    // checkable property and a non-empty text are counted as radio buttons.
    for (QQuickItem* child : control(render, "where")->childItems()) {
        if (child->property("checkable").isValid() && !child->property("text").toString().isEmpty())
            radios << child;
    }
    ASSERT_EQ(radios.size(), 2);
    EXPECT_EQ(radios[0]->property("text").toString(), "MacBook");
    for (QQuickItem* radio : radios)
        EXPECT_FALSE(radio->property("checked").toBool()) << radio->property("text").toString().toStdString();
    // The textarea is at least 70 high; secure fields hide their characters.
    EXPECT_GE(control(render, "notes")->parentItem()->parentItem()->height(), 70);
    // 2 is TextInput.Password in QML's echo mode enumeration.
    EXPECT_EQ(control(render, "pin")->property("echoMode").toInt(), 2);
    // A switch and a checkbox are off for "false"; the date picker names the stored day.
    EXPECT_FALSE(control(render, "vpn")->property("checked").toBool());
    EXPECT_FALSE(control(render, "agree")->property("checked").toBool());
    // The date control exposes the day it shows as a map of year, month and day; "2026-03-15" must
    // parse into those three numbers.
    const QVariantMap shown = control(render, "when")->property("shown").toMap();
    EXPECT_EQ(shown.value("year").toInt(), 2026);
    EXPECT_EQ(shown.value("month").toInt(), 3);
    EXPECT_EQ(shown.value("day").toInt(), 15);
}

TEST(FieldsView, WritesValuesAsText) {
    ViewEnvironment env;
    ViewRender render;
    ASSERT_TRUE(loadForm(render, env, {{"initialValues", seededValues()}}))
        << render.errors().toStdString();
    render.grab();
    QObject* model = qvariant_cast<QObject*>(render.item()->property("model"));
    ASSERT_TRUE(model);
    auto values = [&] { return model->property("values").toMap(); };

    // Index 2 is the second option because index 0 is the "—" entry of an optional dropdown; so 2
    // maps to "pc".
    QMetaObject::invokeMethod(control(render, "device"), "activated", Q_ARG(int, 2));
    EXPECT_EQ(values().value("device").toString(), "pc");
    // Choosing the "—" entry writes an empty string, not a missing key.
    QMetaObject::invokeMethod(control(render, "device"), "activated", Q_ARG(int, 0));
    EXPECT_EQ(values().value("device").toString(), "");

    QQuickItem* vpn = control(render, "vpn");
    // Setting checked alone does not emit clicked, so the test sets the state and then invokes
    // clicked to stand in for a user toggle; the switch writes "true" or "false".
    vpn->setProperty("checked", true);
    QMetaObject::invokeMethod(vpn, "clicked");
    EXPECT_EQ(values().value("vpn").toString(), "true");
    vpn->setProperty("checked", false);
    QMetaObject::invokeMethod(vpn, "clicked");
    EXPECT_EQ(values().value("vpn").toString(), "false");

    QMetaObject::invokeMethod(control(render, "when"), "pick", Q_ARG(QVariant, 2026), Q_ARG(QVariant, 3), Q_ARG(QVariant, 16));
    EXPECT_EQ(values().value("when").toString(), "2026-03-16");

    // Showing a field never writes it: only the edits above did.
    EXPECT_EQ(model->property("writes").toInt(), 5);
}

// A form with no value yet shows no answer: a dropdown with a placeholder
// shows it, dimmed, and a date field without a day shows its placeholder or
// nothing, never today's date, which it would not submit.
TEST(FieldsView, FieldsWithoutAValueLookEmpty) {
    // Four fields with no seeded values, one required and one optional for each of dropdown and
    // date, loaded straight through loadSource.
    ViewEnvironment env;
    ViewRender render;
    const QVariantList fields{
        fieldMap("site", "dropdown", "Office", {{"required", true}, {"placeholder", "Choose one"}, {"options", options()}}),
        fieldMap("floor", "dropdown", "Floor", {{"placeholder", "No preference"}, {"options", options()}}),
        fieldMap("start", "date", "First day", {{"required", true}}),
        fieldMap("end", "date", "Last day", {{"placeholder", "Open-ended"}}),
    };
    ASSERT_TRUE(render.loadSource(fieldsHost, {{"env", QVariant::fromValue(&env)}, {"fieldsList", fields}}))
        << render.errors().toStdString();
    render.grab("fields-without-values");
    // Reads the text item named shownText inside a control; it returns an empty string when that
    // item is missing, after the failed expectation.
    auto shownText = [&](const char* id) {
        QQuickItem* shown = control(render, id)->findChild<QQuickItem*>("shownText");
        EXPECT_TRUE(shown) << id;
        return shown ? shown->property("text").toString() : QString();
    };
    // Compared as 8-bit colours: QML keeps them at another precision.
    auto shownColor = [&](const char* id) {
        return control(render, id)->findChild<QQuickItem*>("shownText")->property("color").value<QColor>().rgba();
    };

    // A required dropdown gets no empty entry, so it has two items and index -1 until chosen; it
    // then shows its placeholder in the secondary label colour.
    QQuickItem* site = control(render, "site");
    EXPECT_EQ(site->property("count").toInt(), 2);
    EXPECT_EQ(site->property("currentIndex").toInt(), -1);
    EXPECT_EQ(shownText("site"), "Choose one");
    EXPECT_EQ(shownColor("site"), env.secondaryLabel().rgba());
    // An optional dropdown's empty entry is named by its placeholder.
    QQuickItem* floor = control(render, "floor");
    // An optional dropdown keeps its empty entry at index 0, and that entry's text is the
    // placeholder instead of "—".
    EXPECT_EQ(floor->property("count").toInt(), 3);
    EXPECT_EQ(floor->property("currentIndex").toInt(), 0);
    EXPECT_EQ(shownText("floor"), "No preference");

    // Without a value or a placeholder the required date shows nothing; the optional one shows its
    // placeholder, dimmed.
    EXPECT_EQ(shownText("start"), "");
    EXPECT_EQ(shownText("end"), "Open-ended");
    EXPECT_EQ(shownColor("end"), env.secondaryLabel().rgba());

    // Once chosen, the choices show as any other.
    QObject* model = qvariant_cast<QObject*>(render.item()->property("model"));
    // Index 1 of a required dropdown is the second option, since no empty entry comes first; once
    // chosen the text turns to the normal label colour.
    QMetaObject::invokeMethod(site, "activated", Q_ARG(int, 1));
    EXPECT_EQ(model->property("values").toMap().value("site").toString(), "pc");
    EXPECT_EQ(shownText("site"), "Desktop PC");
    EXPECT_EQ(shownColor("site"), env.label().rgba());
    // Picking a day fills the previously empty date field with some text, drawn in the label
    // colour.
    QMetaObject::invokeMethod(control(render, "start"), "pick", Q_ARG(QVariant, 2026), Q_ARG(QVariant, 3),
                              Q_ARG(QVariant, 16));
    EXPECT_EQ(model->property("values").toMap().value("start").toString(), "2026-03-16");
    EXPECT_FALSE(shownText("start").isEmpty());
    EXPECT_EQ(shownColor("start"), env.label().rgba());
}

// The name field starts with an error, which must hide its help text; clearing the model's errors
// must show the help again.
TEST(FieldsView, ErrorReplacesHelpUntilItIsCleared) {
    ViewEnvironment env;
    ViewRender render;
    ASSERT_TRUE(loadForm(render, env, {{"initialErrors", QVariantMap{{"name", "Required"}}}}))
        << render.errors().toStdString();
    render.grab();
    QQuickItem* name = render.find("field-name");
    QQuickItem* error = name->findChild<QQuickItem*>("error");
    QQuickItem* help = name->findChild<QQuickItem*>("help");
    EXPECT_TRUE(error->isVisible());
    EXPECT_FALSE(help->isVisible());
    QObject* model = qvariant_cast<QObject*>(render.item()->property("model"));
    // The errors property is reassigned with no new grab in between, so the visibility checks rest
    // on the bindings updating as soon as the property changes.
    model->setProperty("errors", QVariantMap{});
    EXPECT_FALSE(error->isVisible());
    EXPECT_TRUE(help->isVisible());
}

// The info text of the count field: the button carries it as Markdown, the tooltip shows it
// stripped, and each click toggles the popover.
TEST(FieldsView, InfoButtonOpensAPopover300Wide) {
    ViewEnvironment env;
    ViewRender render;
    ASSERT_TRUE(loadForm(render, env))
        << render.errors().toStdString();
    render.grab();
    QQuickItem* row = render.find("field-count");
    QObject* popover = row->findChild<QObject*>("infoPopover");
    ASSERT_TRUE(popover);
    // The popover is a child object of the info button, so the button is found through it.
    QObject* button = popover->parent();
    EXPECT_EQ(button->property("infoText").toString(), "Count **external** screens only.");
    // Hovering shows the text without its Markdown; assistive tools hear what it is for.
    QObject* tooltip = button->findChild<QObject*>("infoTooltip");
    ASSERT_TRUE(tooltip);
    EXPECT_EQ(tooltip->property("text").toString(), "Count external screens only.");
    // Attached Accessible properties must be read with QQmlProperty and the button's QML context;
    // the name is "About " followed by the field label.
    EXPECT_EQ(QQmlProperty(button, QStringLiteral("Accessible.name"), qmlContext(button)).read().toString(),
              "About Monitors");
    EXPECT_EQ(QQmlProperty(button, QStringLiteral("Accessible.description"), qmlContext(button)).read().toString(),
              "Shows what to enter");
    QMetaObject::invokeMethod(button, "clicked");
    EXPECT_TRUE(popover->property("visible").toBool());
    EXPECT_EQ(popover->property("width").toInt(), 300);
    render.grab("fields-info-popover");
    // A second click on the same button closes the popover it opened.
    QMetaObject::invokeMethod(button, "clicked");
    EXPECT_FALSE(popover->property("visible").toBool());
}

// Counts every image a text asks the engine for.
class ImageProbe : public QQuickImageProvider {
public:
    // The provider is registered as an Image provider, and the counter it updates belongs to the
    // test, which must keep it alive while the engine can still call this.
    explicit ImageProbe(std::atomic<int>& requests) : QQuickImageProvider(QQuickImageProvider::Image), requests_(requests) {}
    QImage requestImage(const QString&, QSize* size, const QSize&) override {
        ++requests_;
        QImage image(40, 40, QImage::Format_RGB32);
        image.fill(Qt::red);
        // The engine may pass a null size pointer; it is only written when given.
        if (size)
            *size = image.size();
        return image;
    }

private:
    // A reference, so the count is read by the test directly after the render.
    std::atomic<int>& requests_;
};

// Counts the opens of one file.
class FileOpenProbe {
public:
    // A non-blocking inotify instance, closed on exec. The watch reports both opens and reads of
    // the one path, and a failure to create the instance leaves fd_ negative for valid() to
    // report.
    explicit FileOpenProbe(const QString& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0)
            ::inotify_add_watch(fd_, QFile::encodeName(path).constData(), IN_OPEN | IN_ACCESS);
    }
    // Closing the descriptor also drops its watch.
    ~FileOpenProbe() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool valid() const { return fd_ >= 0; }
    // Reads what is queued in one non-blocking read and counts the records. When nothing is queued
    // the read returns -1, so the loop never runs and the count is 0.
    int events() {
        // Aligned for inotify_event so the records can be read in place. Each record is the fixed
        // header plus len bytes of name, so the offset advances by both to reach the next one.
        alignas(inotify_event) char buffer[4096];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        int count = 0;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            ++count;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        return count;
    }

private:
    int fd_;
};

// Every text of a dialog that the form shows, holding markup that would load
// an image from the engine and from a local file if it were read as rich text.
TEST(FieldsView, DialogTextsAreShownAsWrittenAndLoadNothing) {
    // The image file is written before the probe starts watching, so saving it causes no counted
    // event.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString imagePath = folder.filePath("probe.png");
    QImage red(40, 40, QImage::Format_RGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(imagePath));
    FileOpenProbe opens(imagePath);
    ASSERT_TRUE(opens.valid());

    // The same markup follows every text: a bold tag and three images, one through the probe
    // provider, one by file URL and one by plain path.
    const QString markup = QStringLiteral("<b>bold</b> <img src=\"image://probe/a\"> <img src=\"file://%1\"> <img src=\"%1\">")
                               .arg(imagePath);
    // Prefixes the markup with a word that tells each text apart, for example probe("Help") is
    // "Help " followed by the markup.
    const auto probe = [&](const char* what) { return QString::fromLatin1(what) + QLatin1Char(' ') + markup; };
    const QVariantList choices{QVariantMap{{"value", "a"}, {"label", probe("Option")}},
                               QVariantMap{{"value", "b"}, {"label", "Plain"}}};
    // Texts go into the label, placeholder, help and info of a required text field, into dropdown
    // and radio labels, into one option label, and into a checkbox label and info; the radio's
    // error is set below.
    const QVariantList fields{
        QVariantMap{{"id", "name"}, {"type", "text"}, {"label", probe("Label")}, {"required", true},
                    {"placeholder", probe("Placeholder")}, {"help", probe("Help")}, {"info", probe("Info")},
                    {"options", QVariantList{}}},
        QVariantMap{{"id", "pick"}, {"type", "dropdown"}, {"label", probe("Dropdown")}, {"required", false}, {"options", choices}},
        QVariantMap{{"id", "one"}, {"type", "radio"}, {"label", probe("Radio")}, {"required", false}, {"options", choices}},
        QVariantMap{{"id", "tick"}, {"type", "checkbox"}, {"label", probe("Checkbox")}, {"required", false},
                    {"info", probe("More")}, {"options", QVariantList{}}},
    };

    std::atomic<int> requests{0};
    ViewEnvironment env;
    ViewRender render;
    render.engine().addImageProvider(QStringLiteral("probe"), new ImageProbe(requests));
    ASSERT_TRUE(render.loadSource(fieldsHost, {{"env", QVariant::fromValue(&env)},
                                             {"fieldsList", fields},
                                             {"initialErrors", QVariantMap{{"one", probe("Error")}}}}))
        << render.errors().toStdString();
    render.grab();

    // Open everything that shows text: the info popover, its tooltip, and the
    // dropdown's list (whose entries used to crash Qt's icon label).
    QObject* popover = render.find("field-name")->findChild<QObject*>("infoPopover");
    QObject* tooltip = render.find("field-name")->findChild<QObject*>("infoTooltip");
    ASSERT_TRUE(popover && tooltip);
    QMetaObject::invokeMethod(popover->parent(), "clicked");
    tooltip->setProperty("delay", 0);
    QMetaObject::invokeMethod(tooltip, "open");
    QObject* list = qvariant_cast<QObject*>(control(render, "pick")->property("popup"));
    ASSERT_TRUE(list);
    QMetaObject::invokeMethod(list, "open");
    render.grab("fields-markup");

    // Neither the provider nor the file was asked for, so no text loaded its images.
    EXPECT_EQ(requests.load(), 0);
    EXPECT_EQ(opens.events(), 0);

    // Each text is drawn by a plain-text item, exactly as written.
    const QString tooltipText = MarkdownBridge().plain(probe("Info"));
    // The required label is shown with " *"; probe("Label") is listed a second time to match a
    // second visible item that shows the label alone.
    const QStringList expected{probe("Label") + " *", probe("Placeholder"), probe("Help"), probe("Dropdown"),
                               probe("Radio"), probe("Option"), probe("Checkbox"), probe("Error"),
                               probe("Label"), tooltipText};
    QStringList shown;
    // Only visible items whose class name begins with QQuickText and whose text is one of the
    // expected ones are checked; every such item must use plain text.
    for (QQuickItem* item : testing::allItems(*render.window())) {
        const QString name = QString::fromLatin1(item->metaObject()->className());
        if (!name.startsWith("QQuickText") || !item->isVisible())
            continue;
        const QString text = item->property("text").toString();
        if (!expected.contains(text))
            continue;
        EXPECT_EQ(item->property("textFormat").toInt(), 0) << text.toStdString();  // Text.PlainText
        shown << text;
    }
    // Each expected text must be drawn by at least one such item.
    for (const QString& text : expected)
        EXPECT_TRUE(shown.contains(text)) << text.toStdString();
    // The list shows the option in its entry, the button the chosen one.
    EXPECT_GE(shown.count(probe("Option")), 1);
}

// The items below one, in tree order, that have the objectName.
QList<QQuickItem*> itemsNamed(QQuickItem* item, const QString& name) {
    // Walks the tree depth first and adds each match before that child's own matches, so the order
    // is tree order; the starting item itself is never included.
    QList<QQuickItem*> found;
    for (QQuickItem* child : item->childItems()) {
        if (child->objectName() == name)
            found << child;
        found << itemsNamed(child, name);
    }
    return found;
}

// The item of a row found by objectName, with a check that it exists.
QQuickItem* part(const ViewRender& render, const char* field, const char* name) {
    QQuickItem* row = render.find(QStringLiteral("field-") + field);
    // value(0) yields nullptr when nothing matches, so the expectation below reports the missing
    // part.
    QQuickItem* found = row ? itemsNamed(row, QString::fromLatin1(name)).value(0) : nullptr;
    EXPECT_TRUE(found) << field << " " << name;
    return found;
}

// One contrast check: the item whose drawn pixels are measured, the colour it sits on, and the
// lowest ratio it may have.
struct Measure {
    const char* what;
    QQuickItem* item;
    QColor background;
    double minimum;
    // Only the middle of the left edge: the outline of a control that holds text.
    bool edgeOnly = false;
};

// For an edge-only measure the area shrinks to 2 pixels wide by 5 high at the left edge, from two
// rows above to two rows below the centre. Each ratio is printed before the check so the measured
// values appear in the log.
void expectContrast(const QImage& image, const std::vector<Measure>& measures) {
    for (const Measure& m : measures) {
        ASSERT_TRUE(m.item) << m.what;
        QRect area = testing::sceneRect(*m.item);
        if (m.edgeOnly)
            area = QRect(area.left(), area.center().y() - 2, 2, 5);
        const double ratio = testing::measuredContrast(image, area, m.background);
        std::printf("contrast %-34s %5.2f\n", m.what, ratio);
        EXPECT_GE(ratio, m.minimum) << m.what;
    }
}

// Texts read at least 4.5:1 against what they sit on, control outlines at
// least 3:1, in both schemes; measured on the drawn pixels.
TEST(FieldsView, TextsAndOutlinesKeepTheirContrast) {
    // Seeds where with "pc" so the second radio entry is chosen and its dot can be checked; the
    // count error gives an error text to measure.
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        std::printf("%s\n", dark ? "dark" : "light");
        ViewEnvironment env;
        env.setDark(dark);
        ViewRender render;
        QVariantMap values = seededValues();
        values.insert("where", "pc");
        ASSERT_TRUE(loadForm(render, env, {{"initialValues", values},
                                           {"initialErrors", QVariantMap{{"count", "Must be a number"}}}}))
            << render.errors().toStdString();
        const QImage image = render.grab(dark ? "fields-dark" : "fields-light");
        const QColor form = env.controlBackground();
        const QColor field = env.fieldBackground();
        QQuickItem* radios = control(render, "where");
        ASSERT_TRUE(radios);
        // One ring for each of the two options.
        QList<QQuickItem*> rings = itemsNamed(radios, "ring");
        ASSERT_EQ(rings.size(), 2);
        // Texts need at least 4.5 and outlines at least 3. The text field outline is measured
        // against both the form around it and the field colour inside it.
        expectContrast(image, {
            {"label", part(render, "name", "label"), form, 4.5},
            {"placeholder", part(render, "name", "hint"), field, 4.5},
            {"help", part(render, "name", "help"), form, 4.5},
            {"error", part(render, "count", "errorText"), form, 4.5},
            {"text field outline", control(render, "name"), form, 3, true},
            {"text field outline inside", control(render, "name"), field, 3, true},
            {"dropdown outline", control(render, "device"), form, 3, true},
            {"radio ring", rings[0], form, 3},
            {"checkbox outline", part(render, "agree", "box"), form, 3},
            {"switch outline", part(render, "vpn", "track"), form, 3},
            {"date outline", control(render, "when"), form, 3, true},
        });
        // The chosen entry's dot takes the accent colour.
        QQuickItem* dot = itemsNamed(rings[1], "dot").value(0);
        // The second ring belongs to "pc", the seeded choice, so its dot must be visible and drawn
        // in the accent colour at its centre.
        ASSERT_TRUE(dot && dot->isVisible());
        const QPoint centre = testing::sceneRect(*dot).center();
        EXPECT_EQ(image.pixelColor(centre), env.accent());
        // Error and help texts are no smaller than 11 px.
        EXPECT_GE(part(render, "count", "errorText")->property("font").value<QFont>().pixelSize(), 11);
        EXPECT_GE(part(render, "name", "help")->property("font").value<QFont>().pixelSize(), 11);
    }
}

// Adds an eleventh text field with a long label; it must wrap onto at least two lines and not be
// cut off.
TEST(FieldsView, LongLabelsWrapAndRowsLineUp) {
    ViewEnvironment env;
    ViewRender render;
    QVariantList fields = everyFieldType();
    fields.append(fieldMap("tag", "text", "Asset tag of your second monitor, as printed on the sticker"));
    ASSERT_TRUE(render.loadSource(fieldsHost, {{"env", QVariant::fromValue(&env)},
                                             {"fieldsList", fields},
                                             {"initialValues", seededValues()}}))
        << render.errors().toStdString();
    render.grab("fields-long-label");
    QQuickItem* longLabel = part(render, "tag", "label");
    ASSERT_TRUE(longLabel);
    EXPECT_GE(longLabel->property("lineCount").toInt(), 2);
    EXPECT_FALSE(longLabel->property("truncated").toBool());

    // The checkbox's box starts where the labels start, the switch where the
    // controls start, and a radio group's label lines up with its first entry.
    const QRect name = testing::sceneRect(*part(render, "name", "label"));
    const QRect nameField = testing::sceneRect(*control(render, "name"));
    EXPECT_EQ(testing::sceneRect(*part(render, "agree", "box")).left(), name.left());
    EXPECT_EQ(testing::sceneRect(*part(render, "vpn", "track")).left(), nameField.left());
    QQuickItem* firstRing = itemsNamed(control(render, "where"), "ring").value(0);
    ASSERT_TRUE(firstRing);
    EXPECT_EQ(testing::sceneRect(*firstRing).left(), nameField.left());
    // Centres within 2 pixels count as lined up, to allow rounding.
    EXPECT_NEAR(testing::sceneRect(*part(render, "where", "label")).center().y(),
                testing::sceneRect(*firstRing).center().y(), 2);
}

// The popovers: readable, standing off the form with a border and a shadow,
// and inside the form whatever the button's place.
TEST(FieldsView, PopoversStandOffTheFormAndStayInsideIt) {
    // Each scheme opens each of the two popups in a fresh render, so one popup is never open while
    // the other is measured.
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        std::printf("%s\n", dark ? "dark" : "light");
        ViewEnvironment env;
        env.setDark(dark);
        const QString scheme = dark ? "-dark" : "-light";
        for (const char* which : {"info", "calendar"}) {
            SCOPED_TRACE(which);
            ViewRender render;
            ASSERT_TRUE(loadForm(render, env, {{"initialValues", seededValues()}})) << render.errors().toStdString();
            render.grab();
            const bool info = std::string_view(which) == "info";
            // The info popover is found in the count row; the calendar popup is found inside the
            // date control and is opened by clicking that control.
            QObject* popup = info ? render.find("field-count")->findChild<QObject*>("infoPopover")
                                  : control(render, "when")->findChild<QObject*>("calendarPopup");
            ASSERT_TRUE(popup);
            if (info)
                QMetaObject::invokeMethod(popup->parent(), "clicked");
            else
                QMetaObject::invokeMethod(control(render, "when"), "clicked");
            const QImage image = render.grab(QStringLiteral("fields-%1-popover").arg(which) + scheme);
            // The popup's background item holds the drawn panel, named popoverPanel, whose scene
            // rectangle is checked.
            auto* panelItem = qvariant_cast<QQuickItem*>(popup->property("background"));
            ASSERT_TRUE(panelItem);
            QQuickItem* panel = panelItem->findChild<QQuickItem*>("popoverPanel");
            ASSERT_TRUE(panel);
            const QRect box = testing::sceneRect(*panel);
            // Inside the form, 8 from its edges.
            const QRect formBox = testing::sceneRect(*render.find("formGroup"));
            // Left and right must keep 8 pixels from the form group's edges; top and bottom must
            // only stay inside the grabbed image.
            EXPECT_GE(box.left(), formBox.left() + 8);
            EXPECT_LE(box.right(), formBox.right() - 8);
            EXPECT_GE(box.top(), 0);
            EXPECT_LE(box.bottom(), image.height() - 1);
            // A border, and a shadow below it that is darker than the form.
            const QColor covered = env.controlBackground();
            // The pixel on the panel's top edge must differ from the form colour by at least 1.3,
            // which is the border. The pixel 2 below the bottom edge must be darker than the form,
            // which is the shadow.
            EXPECT_GE(testing::contrastRatio(image.pixelColor(box.center().x(), box.top()), covered), 1.3);
            const QColor below = image.pixelColor(box.center().x(), box.bottom() + 2);
            EXPECT_LT(below.lightness(), covered.lightness());
            // Its texts read well on its own colour.
            QQuickItem* content = qvariant_cast<QQuickItem*>(popup->property("contentItem"));
            ASSERT_TRUE(content);
            // Every visible, non-empty text inside the popup's content is measured against the
            // popover background at 4.5.
            for (QQuickItem* item : content->findChildren<QQuickItem*>()) {
                const QString name = QString::fromLatin1(item->metaObject()->className());
                if (!name.startsWith("QQuickText") || !item->isVisible() || item->property("text").toString().isEmpty())
                    continue;
                // Days outside the month are dimmed on purpose; the chosen day
                // sits on the accent.
                const QColor color = item->property("color").value<QColor>();
                if (color == env.tertiaryLabel() || color == env.onAccent())
                    continue;
                const double ratio = testing::measuredContrast(image, testing::sceneRect(*item), env.popoverBackground());
                EXPECT_GE(ratio, 4.5) << item->property("text").toString().toStdString();
            }
        }
    }
}

} // namespace
} // namespace tallowick
