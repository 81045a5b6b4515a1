// The gateway without an interpreter, on the reference runtime: the closed state reached even
// part-way through a call, nested calls refused, every handle registered and deleted once,
// whole texts read at any length, the journal putting back a refused call and a scope.
#include <velto_gateway/Gateway.h>
#include <velto_gateway/Text.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <veltoifc/VeltoCodes.h>

#include <velto-api-wrapper/VeltoFactory.h>
#include <velto_engines/IdentifierData.h>
#include <velto_engines/SetRewrite.h>

namespace {

using velto_gateway::Error;
using velto_gateway::ErrorKind;
using velto_gateway::Gateway;
using velto_gateway::HandleKind;
using velto_gateway::Interface;
using velto_gateway::ScopedHandle;
using velto_gateway::VeltoString;

// Writes the project that every test here opens and returns its path in double quotes, as
// ProjectOpen is given it. S holds a, b and long_name, in that order, and P holds 1 for a and 2
// for b. long_name goes into the JSON as it is, so it must hold no quote or backslash.
std::wstring write_project(const std::string& long_name) {
    // One file per test: ctest runs the tests of this program in parallel processes.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto path = std::filesystem::temp_directory_path() /
                      (std::string("gateway_test_") + test->name() + ".json");
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before its path is handed out.
    std::ofstream(path) << R"({"roots": [{"name": "Main", "nodes": [
      {"kind": "set", "name": "S", "index": ["s"], "elements": ["a", "b", ")"
                        << long_name << R"("]},
      {"kind": "parameter", "name": "P", "domain": ["s"], "data": [["a", 1], ["b", 2]]}]}]})";
    return L"\"" + path.wstring() + L"\"";
}

class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto runtime = veltoifc_2_21::createUnicodeInterface(true, VELTOPY_RUNTIME_DIR);
        ASSERT_TRUE(runtime);
        gateway.open(runtime);
        gateway.check(gateway.runtime().ProjectOpen(write_project(long_name).c_str(), &project));
    }
    void TearDown() override {
        // Some tests close the gateway themselves. runtime() throws on a closed gateway, so asking
        // it here without this check would throw out of the teardown.
        if (gateway.is_open()) {
            // Handles go before the project they were made in is closed.
            gateway.release_all();
            gateway.runtime().ProjectClose(project, 0);
        }
    }

    // Throws Error for a name the runtime does not know. The handle is registered with the
    // gateway, so a test may drop the returned number and leave the deletion to release_all.
    int handle(const wchar_t* name) {
        return gateway.create_data_handle(name, velto_codes::DataHandleFlags);
    }
    // Reads one value of an identifier with a single index, which is why the address of one int
    // serves as the whole tuple. Anything but status 1 gives -1, which cannot be mistaken for the
    // stored 1 and 2.
    double value_of(int handle, int element) {
        velto_gateway::VeltoValue value{};
        const int status = gateway.runtime().ValueRetrieveN(handle, &element, &value);
        return status == 1 ? value.Double : -1;
    }

    const std::string long_name = std::string(3000, 'n');
    Gateway gateway;
    int project = 0;
};

TEST_F(GatewayTest, ARefusalBecomesOneTypedErrorWithTheRuntimesCodeAndText) {
    try {
        handle(L"Nowhere");
        // FAIL returns from the test without throwing, so the handler below does not catch it.
        // Without it a call that raises nothing would pass.
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::Runtime);
        EXPECT_NE(error.code(), 0);
        EXPECT_NE(error.message().find("Nowhere"), std::string::npos) << error.message();
        EXPECT_EQ(std::string(error.what()),
                  "Error code: " + std::to_string(error.code()) + ", message: " + error.message());
    }
}

TEST_F(GatewayTest, EachErrorTextIsReadExactlyWhateverCameBefore) {
    // The text buffer is kept between questions: a long text must leave nothing behind it for
    // a shorter one to pick up.
    const std::wstring long_name(3000, L'x');
    int code = 0;
    std::wstring message;
    // Long, short, long: the one-letter name comes right after a text of over 3000 characters,
    // when leftovers would show, and the second long name checks that the buffer still serves a
    // long text after a short one.
    for (const std::wstring& name : {long_name, std::wstring(L"Q"), long_name}) {
        EXPECT_THROW(handle(name.c_str()), Error);
        ASSERT_TRUE(velto_gateway::query_last_error(gateway.runtime(), code, message));
        EXPECT_NE(code, 0);
        EXPECT_NE(message.find(name), std::wstring::npos);
        // One more x than the name has would be a character from an earlier text or a misread
        // length.
        EXPECT_EQ(message.find(name + L"x"), std::wstring::npos);
        // A terminator counted into the length would show up as a null character inside the
        // string.
        EXPECT_EQ(message.find(L'\0'), std::wstring::npos);
    }
}

TEST_F(GatewayTest, ACharacterWithoutAUtf8FormIsDroppedFromTheRuntimesText) {
    // The runtime names the identifier it does not know, lone surrogate and all.
    const std::wstring name = std::wstring(L"No") + wchar_t(0xD800) + L"where";
    try {
        handle(name.c_str());
        FAIL() << "no error";
    } catch (const Error& error) {
        // The name went in as "No", a lone surrogate and "where". Dropping the surrogate joins the
        // two halves into "Nowhere"; a replacement character would keep them apart and fail here.
        EXPECT_NE(error.message().find("Nowhere"), std::string::npos) << error.message();
    }
}

TEST(Text, SurrogatesHaveNoUtf8FormEitherWay) {
    const std::wstring lone = std::wstring(L"a") + wchar_t(0xDC00) + L"b";
    // The strict conversions throw in both directions. The three bytes ED A0 80 in the next line
    // would decode to the surrogate U+D800, which UTF-8 does not allow.
    EXPECT_THROW(velto_gateway::to_utf8(lone), std::range_error);
    EXPECT_THROW(velto_gateway::from_utf8("a\xED\xA0\x80z"), std::range_error);
    // The printable form does not throw on the same text: it puts its second argument in place of
    // the surrogate, here nothing, and a question mark when none is given.
    EXPECT_EQ(velto_gateway::printable_utf8(lone, ""), "ab");
    EXPECT_EQ(velto_gateway::printable_utf8(lone), "a?b");
    // A character beyond U+FFFF takes four bytes, and where wchar_t has 16 bits it arrives as a
    // valid surrogate pair that must be joined, not refused. U+FFFD is an ordinary character here
    // and must not be taken for a sign of failure.
    EXPECT_EQ(velto_gateway::to_utf8(L"\U0001D11E\uFFFD"), "\xF0\x9D\x84\x9E\xEF\xBF\xBD");
    EXPECT_EQ(velto_gateway::from_utf8("\xF0\x9D\x84\x9E"), L"\U0001D11E");
}

TEST_F(GatewayTest, TextsAreReadWholeWhateverTheirLength) {
    const int set = handle(L"S");
    // The read starts with room for 8 characters, while the third element of S has 3000, so the
    // first attempt cannot hold it and the text has to be asked for again with a larger buffer.
    const std::wstring name = gateway.read_text(
        [&](VeltoString& text) { return gateway.runtime().SetOrdinalToName(set, 3, &text); }, 8);
    EXPECT_EQ(name.size(), long_name.size());
    // A text that keeps growing is an error, never a cut text.
    const auto growing = [](VeltoString& text) {
        // The callback reports success, so the length is the only sign that the text did not fit.
        // As it grows with each buffer, read_text has to give up at some point instead of looping.
        text.Length += 1;  // always one more than the buffer holds
        return 1;
    };
    EXPECT_THROW(gateway.read_text(growing), Error);
}

TEST_F(GatewayTest, HandlesAreCountedByTheRegistryAndDeletedOnce) {
    {
        // One handle is released by hand and the other by its destructor at the end of the block.
        // The destructor of the first must then do nothing, or the handle would be deleted twice.
        ScopedHandle scoped(gateway, handle(L"P"));
        const ScopedHandle kept(gateway, handle(L"S"));
        EXPECT_EQ(gateway.handle_count(HandleKind::Data), 2);
        scoped.release();
        EXPECT_EQ(gateway.handle_count(HandleKind::Data), 1);
    }
    EXPECT_EQ(gateway.handle_count(HandleKind::Data), 0);
    // These two have no ScopedHandle; only the registry still knows them, and release_all must
    // find them there.
    handle(L"P");
    handle(L"S");
    gateway.release_all();
    EXPECT_EQ(gateway.handle_count(HandleKind::Data), 0);
}

TEST_F(GatewayTest, AClosedConnectionRaisesEvenPartWayThroughACall) {
    const int p = handle(L"P");
    // The connection is closed inside the running call, after the call's own entry check has
    // passed. The ValueCard query that follows must therefore meet the closed state itself and
    // raise instead of using the old runtime.
    EXPECT_THROW(gateway.call("get_values",
                              [&] {
                                  gateway.release_all();
                                  gateway.runtime().ProjectClose(project, 0);
                                  gateway.close();
                                  return gateway.number(&Interface::ValueCard, p);
                              }),
                 Error);
    try {
        gateway.runtime();
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::Closed);
        EXPECT_STREQ(error.what(), "The VeltoAPI connection is closed");
    }
    EXPECT_EQ(gateway.handle_count(HandleKind::Data), 0);
    // The error left the call by unwinding, and the mark of the call in progress must be cleared
    // on that way out too.
    EXPECT_EQ(gateway.call_in_progress(), nullptr);
}

TEST_F(GatewayTest, TheWrapperLayerReachesTheRuntimeThroughTheGatewayOfTheCall) {
    EXPECT_EQ(getVelto(), VeltoFactory::getVelto().get());  // outside calls: the held one
    gateway.call("get_values", [&] {
        EXPECT_EQ(getVelto(), &gateway.runtime());
        // The guard against nested calls belongs to one gateway, so a call on another gateway is
        // allowed inside this one. in_call gives the innermost call's gateway and goes back to the
        // outer one when the inner call ends.
        Gateway other;  // a call of another connection, from Python code of this one
        other.open(gateway.shared_runtime());
        other.call("get_value", [&] { EXPECT_EQ(Gateway::in_call(), &other); });
        EXPECT_EQ(Gateway::in_call(), &gateway);
        gateway.release_all();
        gateway.runtime().ProjectClose(project, 0);
        gateway.close();
        // The call is still running although its gateway is closed. getVelto must raise here and
        // not fall back to the runtime it gives outside calls; the OrNull form reports the same
        // state as a null pointer.
        EXPECT_THROW(getVelto(), Error);
        EXPECT_EQ(getVeltoOrNull(), nullptr);
    });
    EXPECT_EQ(Gateway::in_call(), nullptr);
}

TEST_F(GatewayTest, ACallInsideAnotherIsRefusedNamingTheCallInProgress) {
    try {
        // The inner call has an empty body, so the error can only come from the guard.
        gateway.call("get_values", [&] { gateway.call("add_value", [] {}); });
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::NestedCall);
        EXPECT_NE(std::string(error.what())
                      .find("VeltoAPI.add_value was called while "
                            "VeltoAPI.get_values is in progress"),
                  std::string::npos)
            << error.what();
    }
    gateway.call("get_values", [] {});  // the guard is free again
}

TEST_F(GatewayTest, ARefusedCallPutsBackWhatItRecorded) {
    const int p = handle(L"P");
    EXPECT_THROW(gateway.call("add_values",
                              [&] {
                                  // The values are recorded while they still exist; after
                                  // IdentifierEmpty there would be nothing left to put back.
                                  velto_engines::journal_values(gateway, L"P");
                                  gateway.check(gateway.runtime().IdentifierEmpty(p));
                                  throw Error(ErrorKind::RefusedValue, "refused");
                              }),
                 Error);
    // The same handle reads the old values again, so the put-back restored the data in place.
    EXPECT_EQ(value_of(p, 1), 1);
    EXPECT_EQ(value_of(p, 2), 2);
}

TEST_F(GatewayTest, AScopeRollsBackEveryCallSinceBegin) {
    const int p = handle(L"P");
    gateway.journal().begin();
    // A second begin is refused while a scope is open, and the refusal leaves the first scope
    // intact: the rollback below still works.
    EXPECT_THROW(gateway.journal().begin(), Error);
    gateway.call("add_value", [&] {
        velto_engines::journal_values(gateway, L"P");
        gateway.check(gateway.runtime().IdentifierEmpty(p));
    });
    const velto_engines::SetNode set{L"S", handle(L"S"), velto_codes::SetNode, 0};
    gateway.call("add_set_values", [&] {
        // S goes from a, b and the long name to b and c, which removes two members and adds one. P
        // is in the node list because its index runs over S.
        velto_engines::rewrite_set(gateway, set, {L"b", L"c"}, [] {
            return std::vector<velto_engines::ModelNode>{{L"S", velto_codes::SetNode},
                                                         {L"P", velto_codes::ParameterNode}};
        });
    });
    EXPECT_EQ(velto_engines::set_members(gateway, set.handle).size(), 2U);
    gateway.journal().rollback();
    EXPECT_FALSE(gateway.journal().in_scope());
    EXPECT_EQ(velto_engines::set_members(gateway, set.handle).size(), 3U);
    // P must show its values at the old element numbers too: 1 at the first element and 2 at the
    // second.
    EXPECT_EQ(value_of(p, 1), 1);
    EXPECT_EQ(value_of(p, 2), 2);
}

TEST_F(GatewayTest, APutBackThatFailsNamesWhatMayBeIncompleteWithTheRefusalAsCause) {
    try {
        gateway.call("add_values", [&] {
            // The recorded put-back itself throws, with code 7, so that it can be told from the
            // refusal below, which has code 5.
            gateway.journal().record(velto_gateway::Subject::data_of(L"P"),
                                     [] { throw Error(7, "put back refused"); });
            throw Error(5, "write refused");
        });
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::PutBackFailed);
        // The outer error carries the code of the refusal, not that of the failed put-back, and
        // keeps the refusal itself as its cause.
        EXPECT_EQ(error.code(), 5);
        EXPECT_NE(error.message().find("the data of P may now be incomplete"), std::string::npos);
        ASSERT_TRUE(error.cause());
        try {
            std::rethrow_exception(error.cause());
        } catch (const Error& cause) {
            EXPECT_EQ(cause.message(), "write refused");
        }
    }
}

}  // namespace
