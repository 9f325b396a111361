#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/fake_tools.h"
#include "support/http_stand_in.h"
#include "support/temp_dir.h"

namespace {

std::string runShell(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

TEST(FakeTools, LoginShellsFindFakesFirstAndProfileIsSilent) {
    kelvo_test::FakeTools tools;
    tools.addPrinting("systemctl", "fake systemctl", 3);
    EXPECT_EQ(runShell("/bin/bash -lc 'systemctl; echo rc=$?' 2>&1"), "fake systemctl\nrc=3\n");
    EXPECT_EQ(runShell("/bin/sh -lc 'systemctl' 2>&1"), "fake systemctl\n");
    EXPECT_EQ(runShell("/bin/sh -c 'systemctl' 2>&1"), "fake systemctl\n");
    EXPECT_EQ(runShell("/bin/bash -lc 'true' 2>&1"), "");
}

TEST(HttpStandIn, RecordsRequestsAndAnswersFromScript) {
    kelvo_test::HttpStandIn server;
    server.reply("/hello", {201, "{\"ok\":true}"});
    httplib::Client client("127.0.0.1", server.port());
    auto res = client.Post("/hello?x=1", "body", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, "{\"ok\":true}");
    auto missing = client.Get("/other");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    auto reqs = server.requestsTo("/hello");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, "body");
    EXPECT_EQ(reqs[0].params.find("x")->second, "1");
}

}  // namespace
