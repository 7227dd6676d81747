/*
 * Tests the generic decoding layer using a small Item record defined here. readItem pulls fields
 * through a KeyedReader, writeItem builds the map through a KeyedWriter, and readItems decodes the
 * Items list of a document. The tests check how error paths are described, and the error kind and
 * message for each failure. They cover lossy lists that accept absent, null or single values but
 * fail on bad elements, key tables that limit which keys a reader may look up, and integer width
 * checks. They also check dates and Base64 data in JSON versus property lists, and that the same
 * document reads alike in every format and round-trips.
 */
#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include "ModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string_view>

using namespace tallowick;

namespace {

// A small record in the shape of the configuration model's records.
struct Item {
    std::string id;
    std::optional<std::string> note;
    // Defaults match the fallbacks in readItem, so a default-built Item equals one read from a map
    // that holds only an ID.
    std::int64_t count = 1;
    double ratio = 0;
    bool enabled = true;
    std::vector<std::string> tags;
    std::vector<Item> children;
    bool operator==(const Item&) const = default;
};

// Reads keys in a fixed order: ID, Note, Count, Ratio, Enabled, Tags, Children. Optional keys fall
// back to the struct's own defaults. Children recurse into readItem, so paths grow as in
// "Items[0].Children[1].Tags[0]". Only after every field is read does an ID of "bad" fail through
// in.fail, which reports the message at the ID key's path.
Item readItem(const Reader& reader)
{
    KeyedReader in = reader.keyed();
    Item item;
    item.id = in.string("ID");
    item.note = in.stringIfPresent("Note");
    item.count = in.integerIfPresent("Count").value_or(1);
    item.ratio = in.numberIfPresent("Ratio").value_or(0);
    item.enabled = in.booleanIfPresent("Enabled").value_or(true);
    item.tags = in.decodeLossyArray("Tags", readString);
    item.children = in.decodeLossyArray("Children", readItem);
    if (item.id == "bad")
        in.fail("ID", "Bad id '" + item.id + "'");
    return item;
}

// Writes every field, including Count, Ratio and Enabled at their defaults, but adds Note only
// when it is set; the output therefore reads back through readItem unchanged.
Value writeItem(const Item& item)
{
    KeyedWriter out;
    out.set("ID", item.id);
    out.setIfPresent("Note", item.note);
    out.set("Count", item.count);
    out.set("Ratio", item.ratio);
    out.set("Enabled", item.enabled);
    out.set("Tags", writeList(item.tags));
    out.set("Children", writeList(item.children, writeItem));
    // done() is called on an rvalue, so the writer gives up its map rather than copying it.
    return std::move(out).done();
}

std::vector<Item> readItems(const Value& doc)
{
    // keyed() without a key table, so readItem may look up any key it asks for.
    return Reader(doc).keyed().decodeLossyArray("Items", readItem);
}

using tallowick::testing::decodingError;

}  // namespace

TEST(Decoding, describes_paths_with_dots_and_positions)
{
    CodingPath path{CodingKey::key("Workflows"), CodingKey::position(0), CodingKey::key("Stages"),
                    CodingKey::position(1), CodingKey::key("DialogID")};
    EXPECT_EQ(describePath(path), "Workflows[0].Stages[1].DialogID");
    // An empty path describes as the empty string, and a leading position gets no dot before it.
    EXPECT_EQ(describePath({}), "");
    EXPECT_EQ(describePath({CodingKey::position(2), CodingKey::key("A")}), "[2].A");
}

TEST(Decoding, reports_each_failure_at_its_key_path)
{
    struct Case { const char* what; const char* json; const char* error; DecodingErrorKind kind; };
    // Each case pairs an input with the exact message and kind. 9223372036854775808 is one past
    // the largest 64-bit signed value, so, like the fraction 1.5, it is a number that does not
    // fit, which is reported as dataCorrupted rather than typeMismatch. A null ID is
    // valueNotFound, unlike a missing ID, which is keyNotFound.
    const Case cases[] = {
        {"missing key names the key", R"({"Items":[{"ID":"a"},{"Note":"x"}]})",
         "Items[1].ID: required key missing", DecodingErrorKind::keyNotFound},
        {"null for a required text", R"({"Items":{"ID":null}})",
         "Items.ID: missing String value", DecodingErrorKind::valueNotFound},
        {"wrong kind", R"({"Items":[{"ID":"a","Enabled":1}]})",
         "Items[0].Enabled: expected Bool", DecodingErrorKind::typeMismatch},
        {"text is not an integer", R"({"Items":[{"ID":"a","Count":"3"}]})",
         "Items[0].Count: expected Int", DecodingErrorKind::typeMismatch},
        {"a fraction is not an integer", R"({"Items":[{"ID":"a","Count":1.5}]})",
         "Items[0].Count: Number 1.5 does not fit in Int", DecodingErrorKind::dataCorrupted},
        {"too big for an integer", R"({"Items":[{"ID":"a","Count":9223372036854775808}]})",
         "Items[0].Count: Number 9223372036854775808 does not fit in Int", DecodingErrorKind::dataCorrupted},
        {"a record's own check", R"({"Items":[{"ID":"bad"}]})",
         "Items[0].ID: Bad id 'bad'", DecodingErrorKind::dataCorrupted},
        {"nested lists", R"({"Items":[{"ID":"a","Children":[{"ID":"b"},{"ID":"c","Tags":[1]}]}]})",
         "Items[0].Children[1].Tags[0]: expected String", DecodingErrorKind::typeMismatch},
        {"top level that is not a map", R"([1])", ": expected Dictionary", DecodingErrorKind::typeMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Value doc = parseJSON(c.json);
        DecodingErrorKind kind{};
        // decodingError returns the caught message and stores the error kind through the pointer
        // it is given.
        EXPECT_EQ(decodingError([&] { readItems(doc); }, &kind), c.error);
        EXPECT_EQ(kind, c.kind);
    }
}

TEST(Decoding, lossy_lists_forgive_absence_and_single_elements_but_drop_nothing)
{
    struct Case { const char* what; const char* json; std::vector<std::string> tags; const char* error; };
    // Each case expects either the decoded tags or, when error is set, that exact message; an
    // absent, null or empty Tags value all give an empty list.
    const Case cases[] = {
        {"absent", R"({"ID":"a"})", {}, nullptr},
        {"null", R"({"ID":"a","Tags":null})", {}, nullptr},
        {"empty", R"({"ID":"a","Tags":[]})", {}, nullptr},
        {"one text for a list of one", R"({"ID":"a","Tags":"x"})", {"x"}, nullptr},
        {"order kept", R"({"ID":"a","Tags":["y","x"]})", {"y", "x"}, nullptr},
        // The single-element attempt's error names the element type, not a list.
        {"neither list nor element", R"({"ID":"a","Tags":42})", {}, "Tags: expected String"},
        {"a null element fails the list", R"({"ID":"a","Tags":["x",null]})", {}, "Tags[1]: missing String value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Value doc = parseJSON(c.json);
        if (c.error) {
            EXPECT_EQ(decodingError([&] { readItem(Reader(doc)); }), c.error);
        } else {
            EXPECT_EQ(readItem(Reader(doc)).tags, c.tags);
        }
    }
}

TEST(Decoding, lossy_lists_read_one_record_in_place_of_a_list)
{
    // A lone map in place of a list gives a list of one, and its element path has no position.
    Value one = parseJSON(R"({"Items":{"ID":"a"}})");
    ASSERT_EQ(readItems(one).size(), 1u);
    EXPECT_EQ(readItems(one)[0].id, "a");
    // The record's own failure, at the list key's path.
    EXPECT_EQ(decodingError([&] { readItems(parseJSON(R"({"Items":{"Note":"x"}})")); }),
              "Items.ID: required key missing");
    // A mismatch inside an element is passed on; no single-element retry.
    EXPECT_EQ(decodingError([&] { readItems(parseJSON(R"({"Items":[{"ID":"a","Children":5}]})")); }),
              "Items[0].Children: expected Dictionary");
}

// A record's table of keys is the list its reader may look up: the keys in
// it read as ever, and looking up one that it lacks is the reader's fault,
// found at the first read, whatever the document holds.
TEST(Decoding, a_reader_looks_up_only_the_keys_of_its_table)
{
    // The table names the record "Item" and allows only ID and Note, though the document also
    // holds Count.
    static constexpr std::string_view names[] = {"ID", "Note"};
    static constexpr RecordKeys keys{"Item", names};
    const Value doc = parseJSON(R"({"ID":"a","Note":"n","Count":2})");
    KeyedReader in = Reader(doc).keyed(keys);
    EXPECT_EQ(in.string("ID"), "a");
    EXPECT_EQ(in.stringIfPresent("Note"), "n");
    EXPECT_TRUE(in.contains("Note"));
    // Every kind of lookup is covered for keys outside the table: a present key (Count), an absent
    // one (Missing), presence and null checks, and a list read.
    const std::vector<std::function<void()>> undeclared = {
        [&] { (void)in.integerIfPresent("Count"); },        // present in the document
        [&] { (void)in.stringIfPresent("Missing"); },      // absent from it
        [&] { (void)in.hasValue("Count"); },
        [&] { (void)in.contains("Count"); },
        [&] { (void)in.decodeLossyArray("Tags", readString); },
    };
    // The error is std::logic_error, not a DecodingError, because the reader broke the table's
    // rule; the document is not at fault.
    for (const auto& lookUp : undeclared)
        EXPECT_THROW(lookUp(), std::logic_error);
    // A map read without a table (messages, language maps) takes any key.
    EXPECT_EQ(Reader(doc).keyed().integerIfPresent("Count"), 2);
}

TEST(Decoding, integers_accept_whole_reals_and_check_widths)
{
    // A whole real such as 30.0 reads as an integer, and 4294967295 is the largest value that fits
    // in UInt32.
    EXPECT_EQ(Reader(parseJSON("30.0")).readInt(), 30);
    EXPECT_EQ(Reader(parseJSON("-1")).readInt32(), -1);
    EXPECT_EQ(Reader(parseJSON("4294967295")).readUInt32(), 4294967295u);
    // 4294967296 is one past the UInt32 maximum and -1 is below zero; both are dataCorrupted.
    const char* failing[] = {"4294967296", "-1"};
    for (const char* text : failing) {
        SCOPED_TRACE(text);
        DecodingErrorKind kind{};
        decodingError([&] { Reader(parseJSON(text)).readUInt32(); }, &kind);
        EXPECT_EQ(kind, DecodingErrorKind::dataCorrupted);
    }
    // 2147483648 is one past the Int32 maximum. The checks below show that a boolean is never a
    // number and a number is never a boolean, though an integer does read as a Double.
    EXPECT_EQ(decodingError([] { Reader(parseJSON("2147483648")).readInt32(); }),
              ": Number 2147483648 does not fit in Int32");
    EXPECT_EQ(decodingError([] { Reader(parseJSON("true")).readInt32(); }), ": expected Int32");
    EXPECT_EQ(decodingError([] { Reader(parseJSON("1")).readBool(); }), ": expected Bool");
    EXPECT_EQ(decodingError([] { Reader(parseJSON("true")).readDouble(); }), ": expected Double");
    EXPECT_EQ(Reader(parseJSON("3")).readDouble(), 3.0);
}

TEST(Decoding, a_number_is_a_date_only_outside_property_lists)
{
    // In JSON a plain number reads as a date, fraction included.
    EXPECT_EQ(Reader(parseJSON("788918400.5")).readDate(), Date{788918400.5});
    // After a round trip through a property list, a number stays a number and is not accepted as a
    // date.
    Value plistNumber = parsePlist(toPlist(Value(788918400), PlistFormat::xml));
    EXPECT_EQ(decodingError([&] { Reader(plistNumber).readDate(); }), ": expected Date");
    // A native plist date written in binary form reads back as the same Date.
    Value plistDate = parsePlist(toPlist(Value(Date{788918400}), PlistFormat::binary));
    EXPECT_EQ(Reader(plistDate).readDate(), Date{788918400});
    // Date text is rejected in JSON; only a number counts as a date there.
    EXPECT_EQ(decodingError([] { Reader(parseJSON("\"2026-01-01\"")).readDate(); }), ": expected Date");
}

TEST(Decoding, data_is_native_bytes_or_strict_base64_in_json)
{
    // In JSON, data is Base64 text; without its padding, the same text is rejected as invalid.
    EXPECT_EQ(Reader(parseJSON("\"aGk=\"")).readData(), (Bytes{'h', 'i'}));
    EXPECT_EQ(decodingError([] { Reader(parseJSON("\"aGk\"")).readData(); }),
              ": Encountered Data is not valid Base64.");
    // In a property list only native data counts, so Base64 text there is a type mismatch.
    Value plistText = parsePlist(toPlist(Value("aGk="), PlistFormat::xml));
    EXPECT_EQ(decodingError([&] { Reader(plistText).readData(); }), ": expected Data");
}

TEST(Decoding, the_same_document_reads_alike_from_json_and_both_property_list_forms)
{
    // Mixes the shorthands: one Tags text in place of a list and one Children map in place of a
    // list.
    const char* json = R"({"Items":[
        {"ID":"a","Note":"n","Count":3,"Ratio":0.25,"Enabled":false,"Tags":"t"},
        {"ID":"b","Children":{"ID":"c","Tags":["x","y"]}}]})";
    Value fromJSON = parseJSON(json);
    std::vector<Item> expected = readItems(fromJSON);
    ASSERT_EQ(expected.size(), 2u);
    // Converts the JSON tree to each plist form and back; both must decode to the items read from
    // JSON.
    for (PlistFormat format : {PlistFormat::xml, PlistFormat::binary}) {
        SCOPED_TRACE(format == PlistFormat::xml ? "xml" : "binary");
        Value fromPlist = parsePlist(toPlist(fromJSON, format));
        EXPECT_EQ(readItems(fromPlist), expected);
    }
    // A wrong kind fails at the same path whichever form it came in.
    Value wrong = parseJSON(R"({"Items":[{"ID":"a"},{"ID":"b","Count":true}]})");
    for (PlistFormat format : {PlistFormat::xml, PlistFormat::binary}) {
        Value fromPlist = parsePlist(toPlist(wrong, format));
        EXPECT_EQ(decodingError([&] { readItems(fromPlist); }), "Items[1].Count: expected Int");
    }
}

TEST(Decoding, written_records_read_back_equal)
{
    // A nested child with a missing Note checks that absent optionals and recursive lists both
    // survive the round trip.
    Item item{"a", "n", 4, 0.5, false, {"x"}, {Item{"c", std::nullopt, 1, 0, true, {}, {}}}};
    Value written = writeItem(item);
    EXPECT_EQ(readItem(Reader(written)), item);
    // Reads back both from the written tree directly and after it is turned into JSON text and
    // parsed again.
    EXPECT_EQ(readItem(Reader(parseJSON(toJSON(written)))), item);
    EXPECT_FALSE(written.getMap()->contains("Note") && !item.note);
}
