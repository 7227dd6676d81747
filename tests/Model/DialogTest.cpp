/*
 * Checks how dialogs are read, written and viewed. Each test parses JSON text into a Value and
 * reads a Dialog through Reader and readDialog. It then checks the defaults, the error text,
 * equality and hashing, the derived lists, or the Value that writeDialog produces when read back.
 * Failures are compared as the exact what() text of DecodingError, which starts with the key path.
 * So the order in which the reader visits keys decides which fault is reported. The shared
 * fixtures dialogs.json and dialogs.plist must read to the same three dialogs.
 */
#include "TallowickKit/Model/Dialog.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include "ModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <unordered_set>
#include <sstream>

using namespace tallowick;

namespace {

// Parses the text and reads one dialog from the root map. Parse and decoding errors are not caught
// here.
Dialog dialogFromJSON(std::string_view json)
{
    Value value = parseJSON(json);
    return readDialog(Reader(value));
}

// Turns a failed read into its message so cases can compare text. A read that succeeds yields the
// marker "(no error)". No expected message equals that marker, so an unexpected success still
// shows up as a mismatch.
std::string dialogErrorOf(std::string_view json)
{
    try {
        dialogFromJSON(json);
    } catch (const DecodingError& e) {
        return e.what();
    }
    return "(no error)";
}

using tallowick::testing::fixture;

// Reads the Dialogs array of a whole fixture document with decodeLossyArray, passing readDialog
// for each element.
std::vector<Dialog> readDialogs(const Value& document)
{
    return Reader(document).keyed().decodeLossyArray("Dialogs", readDialog);
}

// Accepts exactly the shape expected of an identifier made up when ID is absent: twelve
// characters, the prefix cli- and eight upper-case hexadecimal digits. For example, cli-00A1F39C
// passes, while cli-00a1f39c fails on its lower-case letters.
bool isGeneratedID(const std::string& id)
{
    // rfind starting at position 0 can only match at the beginning, so this is a prefix test.
    if (id.size() != 12 || id.rfind("cli-", 0) != 0)
        return false;
    // Only the eight characters after the prefix are checked, and lower-case a to f is rejected.
    for (char c : id.substr(4)) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

}  // namespace

// A map holding only Title must read without error. The generated id is copied into expected
// because a new one is made on every read.
TEST(Dialog, title_alone_reads_with_every_default)
{
    Dialog dialog = dialogFromJSON(R"({"Title":"Hello"})");
    EXPECT_TRUE(isGeneratedID(dialog.id)) << dialog.id;
    // The two-argument constructor must give the same defaults as the reader; the lines below
    // check each member.
    Dialog expected(dialog.id, LocalizedText("Hello"));
    EXPECT_EQ(dialog, expected);
    EXPECT_EQ(dialog.style, DialogStyle::window);
    EXPECT_EQ(dialog.priority, Priority::normal);
    EXPECT_EQ(dialog.subtitle, std::nullopt);
    EXPECT_EQ(dialog.icon, std::nullopt);
    EXPECT_EQ(dialog.message, std::nullopt);
    EXPECT_TRUE(dialog.media.empty() && dialog.fields.empty() && dialog.buttons.empty());
    EXPECT_EQ(dialog.timeoutSeconds, 0);
    EXPECT_EQ(dialog.timeoutButtonID, std::nullopt);
    EXPECT_TRUE(dialog.showCountdown);
    EXPECT_EQ(dialog.size, DialogSize::regular);
    EXPECT_TRUE(dialog.movable);
    EXPECT_TRUE(dialog.alwaysOnTop);
    EXPECT_FALSE(dialog.allowClose);
}

// Two reads of the same text get different ids, and because equality includes id, the dialogs
// compare unequal.
TEST(Dialog, generated_identifier_differs_per_read_and_survives_writing)
{
    Dialog first = dialogFromJSON(R"({"Title":"Hello"})");
    Dialog second = dialogFromJSON(R"({"Title":"Hello"})");
    EXPECT_NE(first.id, second.id);
    EXPECT_NE(first, second);

    // Writing stores the generated id under ID, so reading the written Value keeps that id instead
    // of generating a new one.
    Value written = writeDialog(first);
    EXPECT_EQ(*written.getMap()->find("ID"), Value(first.id));
    EXPECT_EQ(readDialog(Reader(written)), first);
}

// An empty ID counts as present: it is kept, not replaced by a generated identifier.
TEST(Dialog, empty_identifier_is_kept)
{
    EXPECT_EQ(dialogFromJSON(R"({"ID":"","Title":"T"})").id, "");
}

// Raw texts match case-sensitively. A wrong case is an unknown value, and its error names the key
// and quotes the text.
TEST(Dialog, enumerations_match_their_raw_texts_exactly)
{
    EXPECT_EQ(dialogFromJSON(R"({"ID":"d","Title":"T","Style":"fullscreen"})").style, DialogStyle::fullscreen);
    EXPECT_EQ(dialogFromJSON(R"({"ID":"d","Title":"T","Priority":"critical"})").priority, Priority::critical);
    EXPECT_EQ(dialogFromJSON(R"({"ID":"d","Title":"T","Size":"compact"})").size, DialogSize::compact);
    EXPECT_EQ(dialogErrorOf(R"({"ID":"d","Title":"T","Style":"Fullscreen"})"), "Style: Unknown style 'Fullscreen'");
    EXPECT_EQ(dialogErrorOf(R"({"ID":"d","Title":"T","Priority":"High"})"), "Priority: Unknown priority 'High'");
    EXPECT_EQ(dialogErrorOf(R"({"ID":"d","Title":"T","Size":"Large"})"), "Size: Unknown size 'Large'");
}

TEST(Dialog, faults_are_reported_in_reading_order)
{
    struct Case {
        const char* what;
        const char* json;
        const char* error;
    };
    // Each case holds two faults, or one fault ahead of the required Title, so the message shows
    // which key is read first. The pairs shown are: ID before Style, Style before Priority,
    // Priority before Title, Subtitle before Icon, Media before Fields, and Size before Movable. A
    // single Media map reports its path without an index. A field fault fails the whole dialog at
    // Fields[0]. A fractional TimeoutSeconds of 2.5 is refused as not fitting in Int.
    const Case cases[] = {
        {"id kind first", R"({"ID":5,"Style":"x"})", "ID: expected String"},
        {"style before priority", R"({"Style":"x","Priority":"y"})", "Style: Unknown style 'x'"},
        {"priority before title", R"({"Priority":"y"})", "Priority: Unknown priority 'y'"},
        {"title required", R"({"Subtitle":"s"})", "Title: required key missing"},
        {"subtitle before icon", R"({"Title":"T","Subtitle":1,"Icon":{}})", "Subtitle: expected Dictionary"},
        {"media before fields", R"({"Title":"T","Media":{"Kind":"nope"},"Fields":1})",
         "Media.Kind: Unknown media kind 'nope'"},
        {"field without label fails the dialog", R"({"Title":"T","Fields":[{"ID":"f"}]})",
         "Fields[0].Label: required key missing"},
        {"buttons given as a number", R"({"Title":"T","Buttons":3})", "Buttons: expected Dictionary"},
        {"timeout is a whole number", R"({"Title":"T","TimeoutSeconds":"30m"})", "TimeoutSeconds: expected Int"},
        {"timeout with a fraction", R"({"Title":"T","TimeoutSeconds":2.5})",
         "TimeoutSeconds: Number 2.5 does not fit in Int"},
        {"countdown flag", R"({"Title":"T","ShowCountdown":1})", "ShowCountdown: expected Bool"},
        {"size before movable", R"({"Title":"T","Size":"huge","Movable":1})", "Size: Unknown size 'huge'"},
        {"allow close flag", R"({"Title":"T","AllowClose":"no"})", "AllowClose: expected Bool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dialogErrorOf(c.json), c.error);
    }
}

// Priorities compare by rank, from low up to critical. rank(normal) is 1 and rank(critical) is 3,
// allPriorities starts with low, and allDialogStyles has four entries.
TEST(Dialog, priorities_order_by_rank)
{
    EXPECT_GT(Priority::critical, Priority::high);
    EXPECT_GT(Priority::high, Priority::normal);
    EXPECT_GT(Priority::normal, Priority::low);
    EXPECT_EQ(rank(Priority::normal), 1);
    EXPECT_EQ(rank(Priority::critical), 3);
    EXPECT_EQ(allPriorities.front(), Priority::low);
    EXPECT_EQ(allDialogStyles.size(), 4u);
}

// window and fullscreen dialogs with no buttons get one synthesized OK button: id ok, primary
// role, closes and validates, and no key equivalent. banner and loginwindow get none.
TEST(Dialog, effective_buttons_supply_the_default_only_for_windows)
{
    for (const char* style : {"window", "fullscreen"}) {
        SCOPED_TRACE(style);
        Dialog dialog = dialogFromJSON(std::string(R"({"ID":"d","Title":"T","Style":")") + style + "\"}");
        std::vector<DialogButton> buttons = dialog.effectiveButtons();
        ASSERT_EQ(buttons.size(), 1u);
        EXPECT_EQ(buttons[0], DialogButton("ok", LocalizedText("OK")));
        EXPECT_EQ(buttons[0].role, DialogButtonRole::primary);
        EXPECT_TRUE(buttons[0].closes);
        EXPECT_TRUE(buttons[0].validates);
        EXPECT_EQ(buttons[0].keyEquivalent, std::nullopt);
        // Never stored: written back, "Buttons" stays empty.
        EXPECT_EQ(*writeDialog(dialog).getMap()->find("Buttons"), Value(ValueArray{}));
    }
    for (const char* style : {"banner", "loginwindow"}) {
        SCOPED_TRACE(style);
        Dialog dialog = dialogFromJSON(std::string(R"({"ID":"d","Title":"T","Style":")") + style + "\"}");
        EXPECT_TRUE(dialog.effectiveButtons().empty());
    }
    // Stored buttons come back as given, b before a, so they are neither sorted by id nor
    // reordered by role.
    Dialog banner = dialogFromJSON(R"({"ID":"d","Title":"T","Style":"banner",
        "Buttons":[{"ID":"b","Label":"B"},{"ID":"a","Label":"A","Role":"cancel"}]})");
    std::vector<DialogButton> buttons = banner.effectiveButtons();
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[0].id, "b");
    EXPECT_EQ(buttons[1].id, "a");
}

// The same source listed twice is kept twice, so an icon plus two identical media give three
// entries.
TEST(Dialog, all_media_lists_the_icon_first)
{
    Dialog dialog = dialogFromJSON(R"({"ID":"d","Title":"T","Icon":"gear",
        "Media":[{"Kind":"image","Source":"/a.png"},{"Kind":"image","Source":"/a.png"}]})");
    std::vector<MediaRef> all = dialog.allMedia();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], *dialog.icon);
    EXPECT_EQ(all[1], dialog.media[0].source);
    EXPECT_EQ(all[2], dialog.media[1].source);

    // Clearing the icon removes only the leading entry and leaves both media sources.
    dialog.icon.reset();
    EXPECT_EQ(dialog.allMedia().size(), 2u);
}

// Each button's actions are appended in button order. A single action map, as on button b, counts
// as a list of one.
TEST(Dialog, all_actions_concatenate_the_stored_buttons)
{
    Dialog dialog = dialogFromJSON(R"({"ID":"d","Title":"T","Buttons":[
        {"ID":"a","Label":"A","Actions":[{"Type":"OpenURL","URL":"u"},{"Type":"RunScript","ScriptID":"s"}]},
        {"ID":"b","Label":"B","Actions":{"Type":"CompleteWorkflow"}}]})");
    std::vector<Action> actions = dialog.allActions();
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_EQ(actions[0], Action(Action::OpenURL{"u"}));
    EXPECT_EQ(actions[1], Action(Action::RunScript{"s"}));
    EXPECT_EQ(actions[2], Action(Action::CompleteWorkflow{}));
    // A window dialog with no stored buttons yields no actions, even though effectiveButtons would
    // supply an OK button.
    EXPECT_TRUE(dialogFromJSON(R"({"ID":"d","Title":"T"})").allActions().empty());
}

TEST(Dialog, one_button_map_stands_for_a_list_of_one)
{
    // A single button map reads as a list of one, the same way single Media and Actions maps do.
    Dialog dialog = dialogFromJSON(R"({"ID":"d","Title":"T","Buttons":{"ID":"b","Label":"B"}})");
    ASSERT_EQ(dialog.buttons.size(), 1u);
    EXPECT_EQ(dialog.buttons[0].id, "b");
}

TEST(Dialog, equality_covers_every_field)
{
    Dialog a = dialogFromJSON(R"({"ID":"d","Title":"T"})");
    Dialog b = dialogFromJSON(R"({"ID":"d","Title":"T"})");
    EXPECT_EQ(a, b);
    // Equal dialogs must hash equal, since std::unordered_set relies on that below.
    EXPECT_EQ(std::hash<Dialog>{}(a), std::hash<Dialog>{}(b));
    b.allowClose = true;
    EXPECT_NE(a, b);

    // Dialogs read from the same rich map hash alike, down to fields and media.
    Value document = parseJSON(fixture("dialogs.json"));
    std::vector<Dialog> first = readDialogs(document);
    std::vector<Dialog> second = readDialogs(document);
    // The set stays at first.size() only if every dialog from the second read equals and hashes
    // like its twin from the first, and the fixture dialogs all differ from one another. So the
    // fixture cannot rely on generated ids, which would differ between the two reads.
    std::unordered_set<Dialog> set(first.begin(), first.end());
    set.insert(second.begin(), second.end());
    EXPECT_EQ(set.size(), first.size());
}

TEST(Dialog, memberwise_constructor_applies_reader_defaults)
{
    // Matching the read dialog means every member not passed to this constructor takes the
    // reader's default.
    Dialog dialog("x", DialogStyle::banner, Priority::high, LocalizedText("T"));
    Dialog read = dialogFromJSON(R"({"ID":"x","Title":"T","Style":"banner","Priority":"high"})");
    EXPECT_EQ(dialog, read);
}

TEST(Dialog, fixture_reads_equally_from_json_and_property_list_and_round_trips)
{
    Value fromJSON = parseJSON(fixture("dialogs.json"));
    Value fromPlist = parsePlist(fixture("dialogs.plist"));
    std::vector<Dialog> dialogs = readDialogs(fromJSON);
    ASSERT_EQ(dialogs.size(), 3u);
    EXPECT_EQ(readDialogs(fromPlist), dialogs);

    // Every action kind is in the fixture.
    std::set<std::size_t> kinds;
    // Gathers the variant index of every action. Matching variant_size_v proves each alternative
    // of Action::Kind appears in some fixture button.
    for (const Dialog& dialog : dialogs) {
        for (const Action& action : dialog.allActions())
            kinds.insert(action.kind.index());
    }
    EXPECT_EQ(kinds.size(), std::variant_size_v<Action::Kind>);

    for (const Dialog& dialog : dialogs) {
        SCOPED_TRACE(dialog.id);
        // written is the reference. Reading it back through JSON text must give the dialog, and
        // writing that result again must give an identical Value, so the written form is stable
        // after one round trip.
        Value written = writeDialog(dialog);
        Value viaJSON = parseJSON(toJSON(written));
        EXPECT_EQ(readDialog(Reader(viaJSON)), dialog);
        EXPECT_EQ(writeDialog(readDialog(Reader(viaJSON))), written);
        // Both property list encodings must preserve every dialog unchanged.
        for (PlistFormat format : {PlistFormat::xml, PlistFormat::binary}) {
            Value viaPlist = parsePlist(toPlist(written, format));
            EXPECT_EQ(readDialog(Reader(viaPlist)), dialog);
        }
    }
}
