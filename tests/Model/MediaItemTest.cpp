/*
 * Checks how media items are read and written: the required Kind and Source, the optional Height
 * and Caption, and the Autoplay and Loop flags. The writer always emits both flags but leaves out
 * absent optionals, and every written Value must read back equal. Reading faults are compared by
 * exact message.
 */
#include "TallowickKit/Model/MediaItem.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"

#include <gtest/gtest.h>

using namespace tallowick;

namespace {

// Parses the text and reads one item from the root map. Errors propagate to the caller.
MediaItem itemFromJSON(std::string_view json)
{
    Value value = parseJSON(json);
    return readMediaItem(Reader(value));
}

// Returns the DecodingError message, or "(no error)" when the item reads successfully.
std::string itemErrorOf(std::string_view json)
{
    try {
        itemFromJSON(json);
    } catch (const DecodingError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(MediaItem, minimal_item_takes_defaults_and_writes_its_flags)
{
    MediaItem item = itemFromJSON(R"({"Kind":"image","Source":"/usr/share/pixmaps/logo.png"})");
    EXPECT_EQ(item.kind, MediaKind::image);
    EXPECT_EQ(item.height, std::nullopt);
    EXPECT_FALSE(item.autoplay);
    EXPECT_FALSE(item.loop);
    EXPECT_EQ(item.caption, std::nullopt);
    Value written = writeMediaItem(item);
    const ValueMap& map = *written.getMap();
    EXPECT_EQ(*map.find("Kind"), Value("image"));
    EXPECT_EQ(*map.find("Autoplay"), Value(false));
    EXPECT_EQ(*map.find("Loop"), Value(false));
    EXPECT_FALSE(map.contains("Height"));
    EXPECT_FALSE(map.contains("Caption"));
    EXPECT_EQ(readMediaItem(Reader(written)), item);
}

TEST(MediaItem, full_item_reads_back_equal)
{
    // A keyed URL source, a fractional height and a language map caption must survive writing and
    // a JSON text round trip.
    MediaItem item = itemFromJSON(R"({"Kind":"video","Source":{"URL":"https://media.example/a.mp4"},
        "Height":240.5,"Autoplay":true,"Loop":true,"Caption":{"en":"Intro","fr":"Intro FR"}})");
    EXPECT_EQ(item.height, 240.5);
    Value written = writeMediaItem(item);
    EXPECT_EQ(readMediaItem(Reader(written)), item);
    Value viaJSON = parseJSON(toJSON(written));
    EXPECT_EQ(readMediaItem(Reader(viaJSON)), item);
}

TEST(MediaItem, faults_are_reported_in_reading_order)
{
    struct Case {
        const char* what;
        const char* json;
        const char* error;
    };
    // Kind is read before Source and is matched case-sensitively. Height must be a number and
    // Autoplay a boolean.
    const Case cases[] = {
        {"kind required", R"({"Source":"gear"})", "Kind: required key missing"},
        {"kind exact", R"({"Kind":"Video","Source":"gear"})", "Kind: Unknown media kind 'Video'"},
        {"source required", R"({"Kind":"pdf"})", "Source: required key missing"},
        {"height kind", R"({"Kind":"pdf","Source":"gear","Height":"big"})", "Height: expected Double"},
        {"autoplay kind", R"({"Kind":"video","Source":"gear","Autoplay":1})", "Autoplay: expected Bool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(itemErrorOf(c.json), c.error);
    }
}
