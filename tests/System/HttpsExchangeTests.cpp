#include "TallowickKit/System/HttpsExchange.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tallowick {
namespace {

HttpsAnswer answered(std::int64_t status)
{
    HttpsAnswer answer;
    answer.status = status;
    return answer;
}

TEST(HttpsExchange, RequestsReadBackAsWritten)
{
    HttpsRequest download;
    download.url = "https://ann:hunter2@media.example/a.png?x=1 2";
    download.caFile = "/tmp/ca dir/ca.pem";
    download.timeoutMilliseconds = 600000;
    download.connectTimeoutSeconds = 30;
    download.idleTimeoutSeconds = 1;
    download.maxBytes = -1;
    HttpsRequest head;
    head.kind = HttpsRequest::Kind::head;
    head.url = "https://example.org:8443/";
    head.timeoutMilliseconds = 5000;
    for (const HttpsRequest& request : {download, head}) {
        SCOPED_TRACE(request.url);
        EXPECT_EQ(readHttpsRequest(writeHttpsRequest(request)), request);
    }
    EXPECT_EQ(writeHttpsRequest(head), "kind head\nurl https://example.org:8443/\ntimeout-ms 5000\nend\n");
}

TEST(HttpsExchange, ARequestValueThatWouldBreakTheFramingIsRefused)
{
    const std::string urls[] = {"https://a/\nstatus 200", "https://a/\r", std::string("https://a/\0x", 12)};
    for (const std::string& url : urls) {
        HttpsRequest request;
        request.url = url;
        EXPECT_THROW(writeHttpsRequest(request), std::invalid_argument);
    }
}

TEST(HttpsExchange, AnswersReadBackAsWritten)
{
    HttpsAnswer failed;
    failed.failure = "SSL certificate problem: unable to get local issuer certificate";
    HttpsAnswer unwritable;
    unwritable.writeError = 28;
    HttpsAnswer redirected = answered(302);
    redirected.location = "/b.png";
    redirected.redirect = "https://media.example/b.png";
    HttpsAnswer emptyLocation = answered(301);
    emptyLocation.location = "";
    HttpsAnswer large = answered(200);
    large.tooLarge = true;
    for (const HttpsAnswer& answer : {failed, unwritable, redirected, emptyLocation, large, answered(0), answered(204)})
        EXPECT_EQ(readHttpsAnswer(writeHttpsAnswer(answer)), answer) << writeHttpsAnswer(answer);
}

TEST(HttpsExchange, LineBreaksInAnsweredTextsBecomeBlanks)
{
    HttpsAnswer answer;
    answer.failure = "two\nlines\r";
    const std::optional<HttpsAnswer> read = readHttpsAnswer(writeHttpsAnswer(answer));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->failure, "two lines ");
}

// What a helper that crashed, was killed or is not ours may leave on its
// standard output: none of it is an answer.
TEST(HttpsExchange, OnlyACompleteWellFormedAnswerIsRead)
{
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"nothing", ""},
        {"cut before the end", "status 200\n"},
        {"end without its line feed", "status 200\nend"},
        {"text after the end", "status 200\nend\nstatus 404\n"},
        {"no outcome", "end\n"},
        {"a key twice", "status 200\nstatus 200\nend\n"},
        {"an unknown key", "status 200\ncolour blue\nend\n"},
        {"a status that is no number", "status banana\nend\n"},
        {"a status with trailing text", "status 200 OK\nend\n"},
        {"a status out of range", "status 1000\nend\n"},
        {"a negative status", "status -1\nend\n"},
        {"a flag with a value", "status 200\ntoo-large yes\nend\n"},
        {"a failure without text", "failure\nend\n"},
        {"a failure with a status", "failure x\nstatus 200\nend\n"},
        {"a write error with a status", "write-error 5\nstatus 200\nend\n"},
        {"a write error of 0", "write-error 0\nend\n"},
        {"a redirect without a status", "location /a\nend\n"},
        {"an empty key", " 200\nstatus 200\nend\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readHttpsAnswer(c.text), std::nullopt) << c.what;
}

TEST(HttpsExchange, OnlyACompleteRequestOfAKnownKindIsRead)
{
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"nothing", ""},
        {"an unknown kind", "kind post\nurl https://a/\ntimeout-ms 1\nend\n"},
        {"no address", "kind head\ntimeout-ms 1\nend\n"},
        {"no time limit", "kind head\nurl https://a/\nend\n"},
        {"a download without its limits", "kind download\nurl https://a/\ntimeout-ms 1\nend\n"},
        {"a head with download limits", "kind head\nurl https://a/\ntimeout-ms 1\nmax-bytes 5\nend\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readHttpsRequest(c.text), std::nullopt) << c.what;
}

}  // namespace
}  // namespace tallowick
