// The files a detached run's daemon and helper share: what one writes the
// other reads back whole, and anything else is refused, never half-read.

#include "TallowickKit/System/DetachedRun.hpp"

#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>

namespace tallowick {
namespace {

DetachedRunRequest sampleRequest()
{
    DetachedRunRequest request;
    request.program = "/usr/local/bin/fix-printer";
    request.arguments = {"--user", "Ann Marie", "", "ß ⏎"};
    request.environment = {{"PATH", "/usr/bin"}, {"TALLOWICK_FIELD_NAME", "Ann=Marie"}, {"EMPTY", ""}};
    request.timeout = 90.5;
    request.timing.killDelay = std::chrono::milliseconds(200);
    request.timing.drainDelay = std::chrono::seconds(1);
    request.label = {DetachedRunRequest::Kind::policy, "patch", "RUN-1", std::nullopt};
    return request;
}

TEST(DetachedRun, WhatIsWrittenReadsBackTheSame)
{
    test::TempDirectory folder{"tallowick-run"};
    const DetachedRunRequest request = sampleRequest();
    DetachedRun::writeRequest(folder.path(), request);
    EXPECT_EQ(DetachedRun::readRequest(folder.path()), request);
    struct stat info {};
    ASSERT_EQ(::stat((folder / DetachedRun::requestFile).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    for (const DetachedRunResult& result :
         {DetachedRunResult{ProcessOutput{15, "out\n", "err \xEF\xBF\xBD", true}, ""},
          DetachedRunResult{ProcessOutput{-3, "", "", false}, ""},
          DetachedRunResult{std::nullopt, "/x: No such file or directory"}}) {
        DetachedRun::writeResult(folder.path(), result);
        EXPECT_EQ(DetachedRun::readResult(folder.path()), result);
    }
}

TEST(DetachedRun, AnythingElseIsRefused)
{
    struct Case {
        const char* name;
        const char* file;
        std::string text;
    };
    const std::string request = R"({"program":"/bin/true","arguments":[],"environment":{},"timeout":1,)"
                                R"("killDelay":5,"drainDelay":1,"label":{"kind":"script","name":"s"}})";
    auto edited = [&](const std::string& from, const std::string& to) {
        std::string text = request;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const Case cases[] = {
        {"not JSON", DetachedRun::requestFile, "{\"program\":"},
        {"not an object", DetachedRun::requestFile, "[]"},
        {"no program", DetachedRun::requestFile, edited(R"("program":"/bin/true",)", "")},
        {"an empty program", DetachedRun::requestFile, edited("/bin/true", "")},
        {"an argument that is no text", DetachedRun::requestFile, edited("\"arguments\":[]", "\"arguments\":[1]")},
        {"a variable name with =", DetachedRun::requestFile, edited("{},", R"({"A=B":"c"},)")},
        {"a value that is no text", DetachedRun::requestFile, edited("{},", R"({"A":null},)")},
        {"a negative limit", DetachedRun::requestFile, edited("\"timeout\":1", "\"timeout\":-1")},
        {"a delay of a week", DetachedRun::requestFile, edited("\"killDelay\":5", "\"killDelay\":604800")},
        {"an unknown kind", DetachedRun::requestFile, edited("\"script\"", "\"shell\"")},
        {"a run that is no text", DetachedRun::requestFile, edited("\"name\":\"s\"", "\"name\":\"s\",\"run\":7")},
        {"a result without status", DetachedRun::resultFile, R"({"timedOut":false,"stdout":"","stderr":""})"},
        {"a status beyond 32 bits", DetachedRun::resultFile,
         R"({"status":4294967296,"timedOut":false,"stdout":"","stderr":""})"},
        {"a result that is no JSON", DetachedRun::resultFile, "status 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDirectory folder{"tallowick-run"};
        folder.write(c.file, c.text);
        if (std::string(c.file) == DetachedRun::requestFile)
            EXPECT_EQ(DetachedRun::readRequest(folder.path()), std::nullopt);
        else
            EXPECT_EQ(DetachedRun::readResult(folder.path()), std::nullopt);
    }
    test::TempDirectory empty{"tallowick-run"};
    EXPECT_EQ(DetachedRun::readRequest(empty.path()), std::nullopt);
    EXPECT_EQ(DetachedRun::readResult(empty.path()), std::nullopt);
    test::TempDirectory valid{"tallowick-run"};
    valid.write(DetachedRun::requestFile, request);
    EXPECT_NE(DetachedRun::readRequest(valid.path()), std::nullopt);
}

} // namespace
} // namespace tallowick
