// The Diagnostics echo commands and test list over the wire against the
// real agent: strings, doubles, integers of every kind and error objects
// come back unchanged; a string too long for the echo closes the channel.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/services/streams/streams_wire.h"

using namespace streams_test;

namespace {

class DiagnosticsWire : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GT(agent.port(), 0); }
    target_test::Agent agent;
};

TEST_F(DiagnosticsWire, EchoGivesBackStringsUpTo4095Characters) {
    Client c(agent.port());
    ASSERT_TRUE(c.ok);
    const std::string cases[] = {
        q(""),
        q("abc"),
        q(std::string(4095, 'x')),
        q(std::string(4094, 'y') + "\\n"),
        q("a\\u0000b"),
        q("\\\"quoted\\\" \\\\ and \\u00e9"),
        "null",
    };
    for (const std::string& s : cases) {
        auto r = c.cmd("Diagnostics", "echo", {s});
        ASSERT_TRUE(r) << s.substr(0, 40);
        EXPECT_EQ(*r, (Message{s == q("\\\"quoted\\\" \\\\ and \\u00e9") ? q("\\\"quoted\\\" \\\\ and \xc3\xa9") : s}))
            << s.substr(0, 40);
    }
}

// 4096 characters are one too many: the framework closes that channel,
// and the agent goes on serving the others and new ones.
TEST_F(DiagnosticsWire, EchoOf4096CharactersClosesTheChannel) {
    Client other(agent.port());
    Client c(agent.port());
    ASSERT_TRUE(other.ok && c.ok);
    c.send("Diagnostics", "echo", {q(std::string(4096, 'z'))});
    EXPECT_TRUE(c.wait_closed());
    auto r = other.cmd("Diagnostics", "echo", {q("still here")});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Message{q("still here")}));
    Client fresh(agent.port());
    ASSERT_TRUE(fresh.ok);
    r = fresh.cmd("Diagnostics", "echo", {q(std::string(4095, 'z'))});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Message{q(std::string(4095, 'z'))}));
}

uint64_t bits_of(double d) {
    uint64_t u = 0;
    std::memcpy(&u, &d, sizeof(u));
    return u;
}

// Doubles come back as texts that read back to exactly the same double.
TEST_F(DiagnosticsWire, EchoFPRoundTripsDoublesExactly) {
    std::vector<double> values = {0.0,
                                  -0.0,
                                  0.1,
                                  -0.1,
                                  1.0 / 3,
                                  2.5,
                                  1e308,
                                  DBL_MAX,
                                  -DBL_MAX,
                                  DBL_MIN,
                                  5e-324,
                                  4.9e-324,
                                  123456789012345678.0,
                                  1e-7,
                                  9007199254740993.0};
    std::mt19937_64 gen(46);
    while (values.size() < 300) {
        uint64_t u = gen();
        double d = 0;
        std::memcpy(&d, &u, sizeof(d));
        if (std::isfinite(d))
            values.push_back(d);
    }
    Client c(agent.port());
    ASSERT_TRUE(c.ok);
    for (double v : values) {
        char text[64];
        std::snprintf(text, sizeof(text), "%.17g", v);
        auto r = c.cmd("Diagnostics", "echoFP", {text});
        ASSERT_TRUE(r && r->size() == 1) << text;
        const std::string& got = (*r)[0];
        char* end = nullptr;
        const double back = std::strtod(got.c_str(), &end);
        EXPECT_EQ(end, got.c_str() + got.size()) << got;
        EXPECT_EQ(bits_of(back), bits_of(v)) << text << " came back as " << got;
    }
}

// Each kind reads and writes its own type; any other kind reads no value
// and replies one empty field.
TEST_F(DiagnosticsWire, EchoINTByKind) {
    struct Case {
        const char* kind;
        std::string value;
        std::string expect;
    };
    const Case cases[] = {
        {"0", std::to_string(LONG_MIN), std::to_string(LONG_MIN)},
        {"0", std::to_string(LONG_MAX), std::to_string(LONG_MAX)},
        {"1", std::to_string(ULONG_MAX), std::to_string(ULONG_MAX)},
        {"1", "0", "0"},
        {"2", std::to_string(INT64_MIN), std::to_string(INT64_MIN)},
        {"2", "-1", "-1"},
        {"3", "18446744073709551615", "18446744073709551615"},
        {"3", "9223372036854775808", "9223372036854775808"},
    };
    Client c(agent.port());
    ASSERT_TRUE(c.ok);
    for (const Case& k : cases) {
        auto r = c.cmd("Diagnostics", "echoINT", {k.kind, k.value});
        ASSERT_TRUE(r) << k.kind << " " << k.value;
        EXPECT_EQ(*r, (Message{k.expect})) << k.kind << " " << k.value;
    }
    for (const char* kind : {"7", "-1", "4"}) {
        auto r = c.cmd("Diagnostics", "echoINT", {kind});
        ASSERT_TRUE(r) << kind;
        EXPECT_EQ(*r, (Message{""})) << kind;
    }
}

// Another kind takes no value: one after it is malformed input, which
// closes the channel.
TEST_F(DiagnosticsWire, EchoINTOfOtherKindWithValueClosesTheChannel) {
    Client c(agent.port());
    ASSERT_TRUE(c.ok);
    c.send("Diagnostics", "echoINT", {"7", "5"});
    EXPECT_TRUE(c.wait_closed());
}

// The last error object read comes back with its text; members that are
// no part of the framework's own ("AltOrg", "AltCode") come back too.
TEST_F(DiagnosticsWire, EchoERRGivesBackTheLastErrorAndItsText) {
    Client c(agent.port());
    ASSERT_TRUE(c.ok);
    auto r = c.cmd("Diagnostics", "echoERR",
                   {R"({"Code":1,"Time":1700000000000,"Format":"No such file","AltOrg":"Linux","AltCode":2})"});
    ASSERT_TRUE(r && r->size() == 2);
    const std::string& obj = (*r)[0];
    EXPECT_EQ(obj.rfind("{\"Code\":1,", 0), 0u) << obj;
    for (const char* member :
         {"\"Time\":1700000000000", "\"Format\":\"No such file\"", "\"AltOrg\":\"Linux\"", "\"AltCode\":2"})
        EXPECT_NE(obj.find(member), std::string::npos) << member << " in " << obj;
    EXPECT_EQ(obj.size(),
              std::strlen(R"({"Code":1,"Time":1700000000000,"Format":"No such file","AltOrg":"Linux","AltCode":2})"));
    EXPECT_EQ((*r)[1], q("No such file"));

    r = c.cmd("Diagnostics", "echoERR",
              {R"({"Code":22,"Format":"first"})", R"({"Code":22,"Format":"No symbol {0}","Params":["x"]})"});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Message{R"({"Code":22,"Format":"No symbol {0}","Params":["x"]})", q("No symbol x")}));

    // No error at all: the empty field and the text of success.
    r = c.cmd("Diagnostics", "echoERR", {""});
    ASSERT_TRUE(r && r->size() == 2);
    EXPECT_EQ((*r)[0], "");
}

TEST_F(DiagnosticsWire, TestListHoldsRCBP1) {
    Client c(agent.port());
    ASSERT_TRUE(c.ok);
    auto r = c.cmd("Diagnostics", "getTestList", {});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Message{"", R"(["RCBP1"])"}));
}

// A test stream cannot be asked bigger than the agent gives: the size
// would reach the allocator.
TEST_F(DiagnosticsWire, TestStreamSizesAreBounded) {
    Client c(agent.port());
    ASSERT_TRUE(c.ok);
    for (const Message& sizes : {Message{"4611686018427387904", "10"}, Message{"10", "1048577"}}) {
        auto r = c.cmd("Diagnostics", "createTestStreams", sizes);
        ASSERT_TRUE(r && r->size() == 3);
        EXPECT_EQ(error_code((*r)[0]), kCodeInvNumber);
        EXPECT_EQ((*r)[1], "null");
    }
    auto r = c.cmd("Diagnostics", "createTestStreams", {"1048576", "1048576"});
    ASSERT_TRUE(r && r->size() == 3);
    EXPECT_EQ((*r)[0], "");
}

} // namespace
