#pragma once

// Small helpers shared by the tests of the configuration records.

#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/Trigger.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <initializer_list>
#include <string>

namespace tallowick::testing {

// The text of a file of the records' fixtures (tests/fixtures/model).
inline std::string fixture(const std::string& name)
{
    std::ifstream file(std::string(TALLOWICK_FIXTURES) + "/model/" + name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs body and returns what() of the DecodingError it throws ("(no error)"
// when it throws none), its kind in `kind` when given.
inline std::string decodingError(const std::function<void()>& body, DecodingErrorKind* kind = nullptr)
{
    try {
        body();
    } catch (const DecodingError& e) {
        if (kind)
            *kind = e.kind();
        return e.what();
    }
    return "(no error)";
}

// A trigger of that kind and nothing else.
inline Trigger triggerOf(TriggerKind kind)
{
    Trigger trigger;
    trigger.kind = kind;
    return trigger;
}

// Reads a record from JSON text with its reader.
template <class F>
auto readJSON(const std::string& json, F read)
{
    Value value = parseJSON(json);
    return read(Reader(value));
}

// Checks the kind and the whole one-line text, path included.
inline void expectDecodingError(const std::function<void()>& read, DecodingErrorKind kind,
                                const std::string& text)
{
    try {
        read();
        ADD_FAILURE() << "accepted, expected: " << text;
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), kind) << error.what();
        EXPECT_EQ(std::string(error.what()), text);
    }
}

// One input that must fail to read: what the case shows, the JSON, and the
// kind and whole text of the error.
struct DecodingFailureCase {
    const char* what;
    const char* json;
    DecodingErrorKind kind;
    const char* text;
};

// Reads every case's JSON with read(json) and checks its error.
template <class F>
void expectDecodingFailures(std::initializer_list<DecodingFailureCase> cases, F read)
{
    for (const DecodingFailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        expectDecodingError([&] { read(std::string(c.json)); }, c.kind, c.text);
    }
}

// Writes a record, takes it through JSON text and reads it back.
template <class T, class W, class R>
T throughJSON(const T& record, W write, R read)
{
    Value reparsed = parseJSON(toJSON(write(record)));
    return read(Reader(reparsed));
}

// The same through a binary property list.
template <class T, class W, class R>
T throughPlist(const T& record, W write, R read)
{
    Value reparsed = parsePlist(toPlist(write(record), PlistFormat::binary));
    return read(Reader(reparsed));
}

}  // namespace tallowick::testing
