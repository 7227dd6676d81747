#include "TallowickKit/System/HttpsHelper.hpp"

#include "TallowickKit/Logging/Log.hpp"
#include "Support/HelperUserDatabase.hpp"
#include "Support/TempDirectory.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using namespace tallowick;

namespace {

class RecordingSink final : public LogSink {
public:
    void write(const LogEvent& event) override
    {
        std::lock_guard guard(lock);
        messages.push_back(event.message);
    }
    std::size_t count(const std::string& message)
    {
        std::lock_guard guard(lock);
        return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
    }

private:
    std::mutex lock;
    std::vector<std::string> messages;
};

// In this process only: /etc/passwd without the helper's user.
bool withoutTheHelpersUser(const std::filesystem::path& folder)
{
    const std::filesystem::path copy = folder / "passwd";
    std::ofstream(copy) << test::userDatabaseWithHelper(std::nullopt);
    ::chmod(copy.c_str(), 0644);
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(copy.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
}

// Two requests of a helper started by root where its user is missing, to a
// stand-in that answers with the uid it ran as. 0 when both ran as nobody
// and the log said so once; else 1, with what went wrong on standard error.
int askTwiceWithoutTheHelpersUser()
{
    auto failed = [](const std::string& why) {
        std::cerr << why << std::endl;
        return 1;
    };
    const test::TempDirectory folder;
    // The helper's user must reach and run the stand-in.
    ::chmod(folder.path().c_str(), 0755);
    const std::filesystem::path standIn =
        folder.write("stand-in", "#!/bin/sh\nprintf 'status 200\\nlocation %s\\nend\\n' \"$(id -u)\"\n", 0755);
    if (!withoutTheHelpersUser(folder.path()))
        return failed("no private mount namespace");
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr)
        return failed("no user nobody");
    const auto sink = std::make_shared<RecordingSink>();
    Log::shared().addSink(sink);

    for (int round = 0; round < 2; ++round) {
        HttpsRequest request;
        request.kind = HttpsRequest::Kind::head;
        request.url = "https://localhost/";
        request.timeoutMilliseconds = 5000;
        asio::io_context context;
        auto answer = asio::co_spawn(context, askHttpsHelper(request, -1, standIn), asio::use_future);
        context.run();
        const HttpsAnswer got = answer.get();
        if (got.location != std::to_string(nobody->pw_uid))
            return failed("round " + std::to_string(round) + " ran as " + got.location.value_or("?"));
    }
    const std::size_t told = sink->count("The user tallowick-https does not exist; the HTTPS helper runs as nobody");
    if (told != 1)
        return failed("told " + std::to_string(told) + " times");
    return 0;
}

// Where the helper's own user is missing, root starts it as nobody, which
// other services share, and says so once in the process's life (a fresh
// process: this one may have said it already).
TEST(HttpsHelper, WhereItsUserIsMissingTheHelperRunsAsNobodyAndThatIsToldOnce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: only a helper that root starts changes its user";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _exit: the sanitizers' leak check at exit would add its own status.
    EXPECT_EXIT(::_exit(askTwiceWithoutTheHelpersUser()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
