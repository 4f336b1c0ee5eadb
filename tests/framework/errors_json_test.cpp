// Error objects on the wire: exact bytes written for local errors, and
// received objects read back into message codes that keep their text,
// code and properties.
#include "framework/errors_json.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include "framework/errors.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "tests/support/stream_fixtures.h"
#include "tests/support/test_framework.h"

namespace {

// Checks the JSON form of error codes in both directions. The writing tests collect a stream's
// output as a string, mask the time stamp where one is added, and compare the bytes with a
// literal. The reading tests feed literal text to a reader inside trap_run, so that a raised error
// comes back as a code while the reader's result travels separately. A received object that
// carries an error turns into a code from the message range, and the round-trip test writes such a
// code again to see that its members survive.
const std::string kZero("\0", 1);

// The "Time" member's digits replaced by T, so that texts can be compared.
std::string without_time(const std::string& s) {
    return std::regex_replace(s, std::regex("\"Time\":[0-9]+"), "\"Time\":T");
}

// Reads `text` (then end of message) with `reader`; gives the raised code (0 if none).
int read_text(const std::string& text, const std::function<int(InputStream*)>& reader, int* result,
              int* next = nullptr) {
    ByteArrayInputStream bai;
    InputStream* inp = create_byte_array_input_stream(&bai, text.data(), text.size());
    *result = -1;
    // A raised error leaves the lambda before the assignment, so the result keeps the -1 set above
    // and cannot be mistaken for a reader that returned 0.
    int err = trap_run([&] { *result = reader(inp); });
    if (next != nullptr)
        *next = peek_stream(inp);
    return err == 0 ? 0 : get_error_code(err);
}

class ErrorsJsonTest : public ::testing::Test {
protected:
    void SetUp() override { test_ini_framework(); }
};

TEST_F(ErrorsJsonTest, LocalErrorsAreWrittenInMemberOrder) {
    int msg = set_errno(ERR_INV_CONTEXT, "No such thread");
    struct Case {
        int code;
        std::string bytes; // with the time as T
    };
    // Code 0 is a lone zero byte with no object before it. A system number goes out as Code 1 with
    // the number itself in AltCode (ENOENT is 2), while a framework code goes out as its own small
    // number. kZero needs its explicit length of 1, because a string made from "\0" alone would be
    // empty.
    const Case cases[] = {
        {0, kZero},
        {ENOENT, std::string("{\"Code\":1,\"Time\":T,\"Format\":\"") + std::strerror(ENOENT) +
                     "\",\"AltOrg\":\"Linux\",\"AltCode\":2}" + kZero},
        {ERR_INV_CONTEXT, "{\"Code\":16,\"Time\":T,\"Format\":\"Invalid context\"}" + kZero},
        {msg, "{\"Code\":16,\"Time\":T,\"Format\":\"No such thread. Invalid context\"}" + kZero},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(without_time(byte_array_text([&](OutputStream* o) { write_errno(o, c.code); })), c.bytes);
    }
    // write_error_object writes the bare JSON value: null for no error, and no closing zero byte,
    // unlike write_errno.
    EXPECT_EQ(byte_array_text([](OutputStream* o) { write_error_object(o, 0); }), "null");
}

TEST_F(ErrorsJsonTest, ServiceFormStartsWithTheServiceAndItsCode) {
    struct Case {
        int code;
        std::string bytes;
    };
    // The service's own 7 takes the place of the local code; what was local survives in Format
    // and, for system errors, in AltCode (EPERM is 1).
    const Case cases[] = {
        {0, kZero},
        {ERR_INV_CONTEXT, "{\"Service\":\"Foo\",\"Code\":7,\"Time\":T,\"Format\":\"Invalid context\"}" + kZero},
        {EPERM, std::string("{\"Service\":\"Foo\",\"Code\":7,\"Time\":T,\"Format\":\"") + std::strerror(EPERM) +
                    "\",\"AltOrg\":\"Linux\",\"AltCode\":1}" + kZero},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(without_time(byte_array_text([&](OutputStream* o) { write_service_error(o, c.code, "Foo", 7); })),
                  c.bytes);
    }
}

TEST_F(ErrorsJsonTest, ReceivedObjectBecomesAMessageCode) {
    struct Case {
        std::string object;
        int plain;        // get_error_code of the result; 0: the result is 0
        const char* text; // errno_to_str of the result
    };
    const Case cases[] = {
        {"{\"Code\":22,\"Format\":\"No symbol {0}\",\"Params\":[\"x\"]}", ERR_SYM_NOT_FOUND, "No symbol x"},
        {" { \"Code\" : 16 , \"Time\" : 1700000000000 , \"Format\" : \"gone\" } ", ERR_INV_CONTEXT, "gone"},
        {"{\"Code\":3,\"Format\":\"{0} of {1,number,percent}\",\"Params\":[\"half\",0.5]}", ERR_PROTOCOL,
         "half of 50%"},
        {"{\"Code\":16}", ERR_INV_CONTEXT, "Invalid context"},
        {"{\"Code\":0,\"Format\":\"fine\"}", 0, ""},
        {"{\"Format\":\"no code\"}", 0, ""},
        {"{}", 0, ""},
        {"null", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object);
        int res = 0;
        // An odd starting value shows that the reader sets errno itself, also when the object
        // means success and errno has to become 0.
        errno = 12345;
        EXPECT_EQ(read_text(c.object, read_error_object, &res), 0);
        EXPECT_EQ(errno, res);
        if (c.plain == 0) {
            EXPECT_EQ(res, 0);
            continue;
        }
        EXPECT_GE(res, ERR_MESSAGE_MIN);
        EXPECT_LE(res, ERR_MESSAGE_MAX);
        EXPECT_EQ(get_error_code(res), c.plain);
        EXPECT_STREQ(errno_to_str(res), c.text);
    }
}

TEST_F(ErrorsJsonTest, ReceivedObjectIsWrittenBackUnchanged) {
    struct Case {
        std::string received;
        std::string written; // what writing the code again gives
    };
    // Parameters and unknown members keep their raw text, so the blanks in {"a" : 1} come back,
    // whereas the blank between two parameters does not. No Time is added where none was received.
    const Case cases[] = {
        {"{\"Code\":22,\"Time\":17,\"Format\":\"No symbol {0}\",\"Params\":[\"x\", {\"a\" : 1}]}",
         "{\"Code\":22,\"Time\":17,\"Format\":\"No symbol {0}\",\"Params\":[\"x\",{\"a\" : 1}]}"},
        {"{\"Code\":1,\"Format\":\"f\",\"AltOrg\":\"Linux\"}", "{\"Code\":1,\"Format\":\"f\",\"AltOrg\":\"Linux\"}"},
        {"{\"Code\":5,\"Service\":\"Foo\"}", "{\"Code\":5,\"Service\":\"Foo\"}"},
        {"{\"Code\":5,\"Extra\":[1, {\"b\":null}]}", "{\"Code\":5,\"Extra\":[1, {\"b\":null}]}"},
        // Properties are kept newest first, so two of them come back in reverse order.
        {"{\"Code\":5,\"A\":1,\"B\":\"two\"}", "{\"Code\":5,\"B\":\"two\",\"A\":1}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.received);
        int res = 0;
        ASSERT_EQ(read_text(c.received, read_error_object, &res), 0);
        ASSERT_NE(res, 0);
        EXPECT_EQ(byte_array_text([&](OutputStream* o) { write_errno(o, res); }), c.written + kZero);
    }
}

TEST_F(ErrorsJsonTest, ErrorArgumentsMayBeEmptyNullOrAnObject) {
    struct Case {
        std::string arg;
        int code;   // raised
        bool error; // the result is a message code
        int next;   // left unread
    };
    // Lengths are given because a plain literal would end at its zero byte; {"Code":16} is 11
    // characters, so with the zero and the x it is 13. The argument's closing zero is consumed and
    // x stays unread; without that zero, as in {}x, the read fails.
    const Case cases[] = {
        {std::string("\0x", 2), 0, false, 'x'},         {std::string(" \0x", 3), 0, false, 'x'},
        {std::string("null\0x", 6), 0, false, 'x'},     {std::string("{\"Code\":16}\0x", 13), 0, true, 'x'},
        {std::string("{}\0", 3), 0, false, MARKER_EOS}, {"{}x", ERR_JSON_SYNTAX, false, MARKER_EOS},
        {"", ERR_JSON_SYNTAX, false, MARKER_EOS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        int res = 0;
        int next = 0;
        EXPECT_EQ(read_text(c.arg, read_errno, &res, &next), c.code);
        if (c.code != 0)
            continue;
        EXPECT_EQ(res != 0, c.error);
        EXPECT_EQ(errno, res);
        EXPECT_EQ(next, c.next);
    }
}

TEST_F(ErrorsJsonTest, MalformedObjectsRaiseJsonErrors) {
    struct Case {
        std::string object;
        int code;
        const char* text; // part of the error text, may be empty
    };
    // For Params and Format a well-formed value of the wrong kind is ERR_PROTOCOL, but a quoted
    // Code is ERR_JSON_SYNTAX.
    const Case cases[] = {
        {"[1]", ERR_JSON_SYNTAX, "Expected '{', got '['"},
        {"42", ERR_JSON_SYNTAX, "Expected '{', got '4'"},
        {"", ERR_JSON_SYNTAX, "Expected '{', got <eos>"},
        {"nul", ERR_JSON_SYNTAX, ""},
        {"{\"Code\":\"x\"}", ERR_JSON_SYNTAX, ""},
        {"{\"Code\":1", ERR_JSON_SYNTAX, "Expected '}', got <eos>"},
        {"{\"Code\":1,\"Params\":{}}", ERR_PROTOCOL, ""},
        {"{\"Code\":1,\"Params\":[1,]}", ERR_JSON_SYNTAX, ""},
        {"{\"Code\":1,\"Format\":7}", ERR_PROTOCOL, ""},
        {"{\"Code\":1,\"Time\":-}", ERR_JSON_SYNTAX, ""},
        {"{\"Code\":1,\"Other\":}", ERR_JSON_SYNTAX, ""},
        {"{\"Code\":1 \"Format\":\"f\"}", ERR_JSON_SYNTAX, "Expected '}', got '\"'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object);
        int res = 0;
        // read_text is not used here because it returns just the get_error_code of the error, and
        // the text check below needs the full code with its message.
        ByteArrayInputStream bai;
        InputStream* inp = create_byte_array_input_stream(&bai, c.object.data(), c.object.size());
        int err = trap_run([&] { res = read_error_object(inp); });
        EXPECT_EQ(err == 0 ? 0 : get_error_code(err), c.code);
        // An empty text is found at position 0, so those cases check the code alone.
        EXPECT_NE(std::string(errno_to_str(err)).find(c.text), std::string::npos) << errno_to_str(err);
    }
}

} // namespace
