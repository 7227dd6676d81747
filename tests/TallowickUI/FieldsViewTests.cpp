#include "ViewRendering.hpp"

#include <QQmlContext>
#include <QQmlProperty>

#include <gtest/gtest.h>

namespace tallowick {
namespace {

using testing::ViewRender;

// A form host with a stand-in for the dialog model: it keeps values and
// errors as the real model does and lets the test set them.
const QByteArray formHost = R"qml(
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

QVariantMap field(const char* id, const char* type, const char* label, QVariantMap extra = {}) {
    QVariantMap map{{"id", id}, {"type", type}, {"label", label}, {"required", false}, {"options", QVariantList{}}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

QVariantList options() {
    return {QVariantMap{{"value", "mac"}, {"label", "MacBook"}}, QVariantMap{{"value", "pc"}, {"label", "Desktop PC"}}};
}

QVariantList everyFieldType() {
    return {
        field("name", "text", "Name", {{"required", true}, {"placeholder", "Jane Appleseed"}, {"help", "As on your badge"}}),
        field("pin", "secure", "PIN", {{"placeholder", "4 digits"}}),
        field("count", "number", "Monitors", {{"info", "Count **external** screens only."}}),
        field("notes", "textarea", "Notes", {{"help", "Anything else?"}}),
        field("device", "dropdown", "Device", {{"options", options()}}),
        field("kind", "dropdown", "Kind", {{"required", true}, {"options", options()}}),
        field("where", "radio", "Where", {{"options", options()}}),
        field("agree", "checkbox", "I agree", {{"required", true}}),
        field("vpn", "toggle", "Use VPN"),
        field("when", "date", "Date", {{"help", "Pick a weekday"}}),
    };
}

QVariantMap seededValues() {
    return {{"kind", "mac"}, {"agree", "false"}, {"vpn", "false"}, {"when", "2026-03-15"}, {"notes", "one\ntwo"}};
}

// The form of every field type, with the stand-in model's starting state.
bool loadForm(ViewRender& render, ViewEnvironment& env, const QVariantMap& state = {}) {
    QVariantMap properties = state;
    properties.insert("env", QVariant::fromValue(&env));
    properties.insert("fieldsList", everyFieldType());
    return render.loadSource(formHost, properties);
}

// The control of one field's row.
QQuickItem* control(const ViewRender& render, const char* id) {
    QQuickItem* row = render.find(QStringLiteral("field-") + id);
    EXPECT_TRUE(row) << id;
    return row ? row->findChild<QQuickItem*>("control") : nullptr;
}

TEST(FieldsView, RendersEveryFieldTypeInLightAndDark) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ViewEnvironment env;
        env.setDark(dark);
        ViewRender render;
        ASSERT_TRUE(loadForm(render, env, {{"initialValues", seededValues()},
                                           {"initialErrors", QVariantMap{{"count", "Must be a number"}}}}))
            << render.errors().toStdString();
        const QImage image = render.grab(dark ? "fields-dark" : "fields-light");
        EXPECT_EQ(image.width(), 560);
        // The form's group is drawn in the control background from edge to edge of the content.
        EXPECT_EQ(image.pixelColor(30, 40), env.controlBackground());
        EXPECT_EQ(image.pixelColor(10, 10), env.windowBackground());
        // The error message is drawn in red.
        QQuickItem* error = render.find("field-count")->findChild<QQuickItem*>("error");
        ASSERT_TRUE(error);
        const QPointF at = error->mapToScene(QPointF(0, 0));
        EXPECT_TRUE(testing::containsColor(image, QRect(at.toPoint(), QSize(int(error->width()), int(error->height()))),
                                           env.red(), 40));
    }
}

TEST(FieldsView, ShowsLabelsMarkersAndEntries) {
    ViewEnvironment env;
    ViewRender render;
    ASSERT_TRUE(loadForm(render, env, {{"initialValues", seededValues()}}))
        << render.errors().toStdString();
    render.grab();
    const QStringList texts = render.texts();
    EXPECT_TRUE(texts.contains("Name *"));
    EXPECT_TRUE(texts.contains("PIN"));
    EXPECT_TRUE(texts.contains("I agree *"));
    EXPECT_TRUE(texts.contains("As on your badge"));

    // An optional dropdown offers "—" first and shows it for no value; a
    // required one starts on the seeded first option.
    QQuickItem* device = control(render, "device");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->property("count").toInt(), 3);
    EXPECT_EQ(device->property("currentIndex").toInt(), 0);
    EXPECT_EQ(device->property("currentText").toString(), QString::fromUtf8("\u2014"));
    QQuickItem* kind = control(render, "kind");
    EXPECT_EQ(kind->property("count").toInt(), 2);
    EXPECT_EQ(kind->property("currentText").toString(), "MacBook");
    // A radio group offers only the options, none chosen without a value.
    QList<QQuickItem*> radios;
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
    EXPECT_EQ(control(render, "pin")->property("echoMode").toInt(), 2);
    // A switch and a checkbox are off for "false"; the date picker names the stored day.
    EXPECT_FALSE(control(render, "vpn")->property("checked").toBool());
    EXPECT_FALSE(control(render, "agree")->property("checked").toBool());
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

    QMetaObject::invokeMethod(control(render, "device"), "activated", Q_ARG(int, 2));
    EXPECT_EQ(values().value("device").toString(), "pc");
    QMetaObject::invokeMethod(control(render, "device"), "activated", Q_ARG(int, 0));
    EXPECT_EQ(values().value("device").toString(), "");

    QQuickItem* vpn = control(render, "vpn");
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
    model->setProperty("errors", QVariantMap{});
    EXPECT_FALSE(error->isVisible());
    EXPECT_TRUE(help->isVisible());
}

TEST(FieldsView, InfoButtonOpensAPopover300Wide) {
    ViewEnvironment env;
    ViewRender render;
    ASSERT_TRUE(loadForm(render, env))
        << render.errors().toStdString();
    render.grab();
    QQuickItem* row = render.find("field-count");
    QObject* popover = row->findChild<QObject*>("infoPopover");
    ASSERT_TRUE(popover);
    QObject* button = popover->parent();
    EXPECT_EQ(button->property("infoText").toString(), "Count **external** screens only.");
    // Hovering shows the text without its Markdown; assistive tools hear what it is for.
    EXPECT_EQ(QQmlProperty(button, QStringLiteral("ToolTip.text"), qmlContext(button)).read().toString(),
              "Count external screens only.");
    EXPECT_EQ(QQmlProperty(button, QStringLiteral("Accessible.name"), qmlContext(button)).read().toString(),
              "About Monitors");
    EXPECT_EQ(QQmlProperty(button, QStringLiteral("Accessible.description"), qmlContext(button)).read().toString(),
              "Shows what to enter");
    QMetaObject::invokeMethod(button, "clicked");
    EXPECT_TRUE(popover->property("visible").toBool());
    EXPECT_EQ(popover->property("width").toInt(), 300);
    render.grab("fields-info-popover");
    QMetaObject::invokeMethod(button, "clicked");
    EXPECT_FALSE(popover->property("visible").toBool());
}

} // namespace
} // namespace tallowick
