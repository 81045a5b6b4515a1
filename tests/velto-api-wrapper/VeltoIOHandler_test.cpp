// Identifier handles, domains and the buffered reader/writer against the reference runtime,
// using its call counters and fault injection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <unistd.h>

#include <reference_runtime/EntryPoints.h>
#include <velto-api-wrapper/VeltoIOHandler.h>
#include <nlohmann/json.hpp>

namespace {

using Handler = VeltoIOHandler<1024, 1024>;
using json = nlohmann::json;

constexpr int kGridSide = 50;  // Grid holds 50 x 50 = 2500 values
constexpr int kBigCard = 1100;
constexpr int kLabels = 100;

std::wstring Numbered(const wchar_t* prefix, int n) {
    return prefix + std::to_wstring(n);
}
std::string NumberedA(const char* prefix, int n) {
    return prefix + std::to_string(n);
}

json Elements(const char* prefix, int count) {
    json names = json::array();
    for (int n = 1; n <= count; ++n) names.push_back(NumberedA(prefix, n));
    return names;
}

// Grid(rI, cJ) = 100 * I + J, so every value tells its own tuple.
double GridValue(int row, int col) {
    return 100.0 * row + col;
}

std::string TestProject() {
    json grid = json::array();
    for (int row = 1; row <= kGridSide; ++row)
        for (int col = 1; col <= kGridSide; ++col)
            grid.push_back({NumberedA("r", row), NumberedA("c", col), GridValue(row, col)});
    json labels = json::array();
    for (int n = 1; n <= kLabels; ++n)
        labels.push_back({NumberedA("e", n), NumberedA("label ", n)});
    labels.push_back({"e101", std::string(2000, 'x')});
    json nodes = {
        {{"kind", "set"},
         {"name", "Rows"},
         {"index", {"r"}},
         {"elements", Elements("r", kGridSide)}},
        {{"kind", "set"},
         {"name", "Cols"},
         {"index", {"c"}},
         {"elements", Elements("c", kGridSide)}},
        {{"kind", "set"}, {"name", "Big"}, {"index", {"b"}}, {"elements", Elements("e", kBigCard)}},
        {{"kind", "set"}, {"name", "Small"}, {"subset_of", "Rows"}, {"elements", {"r1"}}},
        {{"kind", "set"}, {"name", "Plants"}, {"index", {"f"}}, {"elements", {"North", "South"}}},
        {{"kind", "calendar"},
         {"name", "Days"},
         {"index", {"d"}},
         {"begin", "2024-01-01"},
         {"end", "2024-01-31"},
         {"unit", "day"}},
        {{"kind", "parameter"}, {"name", "Grid"}, {"domain", {"r", "c"}}, {"data", grid}},
        {{"kind", "parameter"}, {"name", "Line"}, {"domain", {"b"}}},
        {{"kind", "parameter"},
         {"name", "Count"},
         {"domain", {"f"}},
         {"storage", "integer"},
         {"data", json::array({json::array({"North", -7})})}},
        {{"kind", "parameter"}, {"name", "Total"}, {"data", 4.5}},
        {{"kind", "string_parameter"}, {"name", "Motto"}, {"data", std::string(3000, 'm')}},
        {{"kind", "string_parameter"}, {"name", "Label"}, {"domain", {"b"}}, {"data", labels}},
        {{"kind", "element_parameter"},
         {"name", "Site"},
         {"domain", {"r"}},
         {"range", "Plants"},
         {"data", json::array({json::array({"r1", "South"})})}},
        {{"kind", "element_parameter"}, {"name", "When"}, {"domain", {"r"}}, {"range", "Days"}},
    };
    return json{{"roots", {{{"name", "Main"}, {"nodes", nodes}}}}}.dump();
}

long Calls(const char* entryPoint) {
    return velto_reference::entry_points::VrDiagCallCount(entryPoint);
}

long LiveHandles() {
    return velto_reference::entry_points::VrDiagLiveHandles(0);
}

void InjectFault(const char* entryPoint, int code, const char* message) {
    ASSERT_EQ(velto_reference::entry_points::VrDiagInjectFault(entryPoint, 1, code, message), 1);
}

std::string LastErrorText() {
    int code = 0;
    wchar_t message[veltoifc_2_21::ErrorBufSize] = {};
    getVelto()->APILastError(&code, message, -1);
    return std::to_string(code) + ": " + ___convert(std::wstring(message));
}

class WrapperTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_velto = veltoifc_2_21::createUnicodeInterface(true, VR_RUNTIME_DIR);
        ASSERT_TRUE(s_velto);
        VeltoFactory::setVelto(s_velto);
        // One file per process: ctest runs the tests of this suite in parallel processes.
        const std::string fileName = "wrapper_project_" + std::to_string(getpid()) + ".json";
        s_projectFile = (std::filesystem::path(testing::TempDir()) / fileName).wstring();
        std::ofstream(std::filesystem::path(s_projectFile)) << TestProject();
    }

    static void TearDownTestSuite() {
        std::filesystem::remove(std::filesystem::path(s_projectFile));
    }

    void SetUp() override {
        ASSERT_TRUE(s_velto);
        ASSERT_EQ(s_velto->ProjectOpen(s_projectFile.c_str(), &m_project), 1) << LastErrorText();
        velto_reference::entry_points::VrDiagResetCounts();
    }

    void TearDown() override {
        velto_reference::entry_points::VrDiagClearFaults();
        if (m_project != 0) {
            EXPECT_EQ(s_velto->ProjectClose(m_project, 0), 1);
        }
    }

public:
    // Element number of name in the root set setName, through the interface.
    static int Element(const wchar_t* setName, const std::wstring& name) {
        VeltoHandle set(setName);
        int element = 0;
        EXPECT_EQ(getVelto()->SetNameToElement(set.Handle(), name.c_str(), &element), 1);
        return element;
    }

protected:
    static int Card(const wchar_t* identifier) {
        VeltoHandle handle(identifier);
        int card = 0;
        EXPECT_EQ(getVelto()->ValueCard(handle.Handle(), &card), 1);
        return card;
    }

    static bool Contains(const wchar_t* setName, int element) {
        VeltoHandle set(setName);
        VeltoValue value{};
        EXPECT_EQ(getVelto()->ValueRetrieveN(set.Handle(), &element, &value), 1);
        return value.Int != 0;
    }

    static double DoubleAt(const wchar_t* identifier, int element) {
        VeltoHandle handle(identifier);
        VeltoValue value{};
        EXPECT_EQ(getVelto()->ValueRetrieveN(handle.Handle(), &element, &value), 1);
        return value.Double;
    }

    static inline std::shared_ptr<VeltoFactory::Interface> s_velto;
    static inline std::wstring s_projectFile;
    int m_project = 0;
};

// --- Reading ---

TEST_F(WrapperTest, ReadsInFullBatchesAndEndsWithAnEmptyCall) {
    Handler grid(L"Grid");
    ASSERT_NE(grid.GetHandle(), 0);
    int read = 0;
    while (grid.ValueNext()) {
        ++read;
        // Calls so far: one per started batch of 1024.
        EXPECT_EQ(Calls("VeltoValueNextMultiW"), (read + 1023) / 1024) << "at value " << read;
        const std::wstring row = grid.CurrentElementNameAtDim(0);
        const std::wstring col = grid.CurrentElementNameAtDim(1);
        ASSERT_EQ(row[0], L'r');
        ASSERT_EQ(col[0], L'c');
        ASSERT_EQ(grid.asDouble(0), GridValue(std::stoi(row.substr(1)), std::stoi(col.substr(1))));
    }
    EXPECT_EQ(read, kGridSide * kGridSide);
    EXPECT_EQ(Calls("VeltoValueNextMultiW"), 4);  // 1024, 1024, 452 and the empty one
    EXPECT_FALSE(grid.ValueNext());
    EXPECT_EQ(Calls("VeltoValueNextMultiW"), 4);  // an ended reader does not ask again
}

TEST_F(WrapperTest, ReadsStringsInBatchesOf64AndLongTextsWhole) {
    Handler label(L"Label");
    ASSERT_EQ(label.StorageType(), VeltoStorageType::String);
    int read = 0;
    std::wstring longest;
    while (label.ValueNext()) {
        ++read;
        EXPECT_EQ(Calls("VeltoValueNextMultiW"), (read + 63) / 64) << "at value " << read;
        const std::wstring text = label.asString();
        if (text.size() > longest.size()) longest = text;
        if (text.starts_with(L"label ")) {
            EXPECT_EQ(text.substr(6), label.CurrentElementNameAtDim(0).substr(1));
        }
    }
    EXPECT_EQ(read, kLabels + 1);
    EXPECT_EQ(Calls("VeltoValueNextMultiW"), 3);  // 64, 37 and the empty one
    EXPECT_EQ(longest, std::wstring(2000, L'x'));
    EXPECT_EQ(Calls("VeltoValueRetrieveW"), 1);  // the one text longer than its slot, again
    EXPECT_FALSE(label.ReadFailed());

    Handler motto(L"Motto");
    ASSERT_TRUE(motto.ValueNext());
    EXPECT_EQ(std::wstring(motto.asString()), std::wstring(3000, L'm'));

    wchar_t small[8];
    VeltoVariant callerBuffer(small, 8);
    Handler refused(L"Motto");
    EXPECT_FALSE(refused.ValueNext(callerBuffer, nullptr));  // refused, never cut
    EXPECT_TRUE(refused.ReadFailed());
    EXPECT_EQ(refused.ErrorMessage(),
              L"Motto: Text of 3000 characters does not fit a buffer of 8 characters");
}

TEST_F(WrapperTest, StringsOfAnyLengthRoundTrip) {
    const std::vector<std::wstring> texts = {
        L"short",   std::wstring(1023, L'a'),  std::wstring(1024, L'b'),
        L"between", std::wstring(70000, L'c'), std::wstring(1048577, L'd')};
    std::vector<int> elements;
    {
        Handler label(L"Label");
        for (size_t k = 0; k < texts.size(); ++k) {
            elements.push_back(Element(L"Big", Numbered(L"e", 500 + static_cast<int>(k))));
            label.setTuple(0, elements.back());
            label.Value().setAsValue(___convert(texts[k]));
            ASSERT_TRUE(label.ValueAssign(false)) << k;
        }
        ASSERT_TRUE(label.Commit());
    }
    Handler read(L"Label");
    std::map<int, std::wstring> found;
    while (read.ValueNext()) found[read.tuple(0)] = read.asString();
    EXPECT_FALSE(read.ReadFailed());
    for (size_t k = 0; k < texts.size(); ++k) {
        EXPECT_EQ(found[elements[k]].size(), texts[k].size()) << k;
        EXPECT_EQ(found[elements[k]], texts[k]) << k;
    }
}

TEST_F(WrapperTest, AFailedReadIsToldApartFromTheEndOfTheData) {
    Handler grid(L"Grid");
    InjectFault("VeltoValueNextMultiW", 999, "broken");
    EXPECT_FALSE(grid.ValueNext());
    EXPECT_TRUE(grid.ReadFailed());
    EXPECT_EQ(grid.LastError(), 999);
    EXPECT_EQ(grid.ErrorMessage(), L"Grid: broken (error 999)");

    Handler ended(L"Grid");
    InjectFault("VeltoValueNextMultiW", 145, "");
    EXPECT_FALSE(ended.ValueNext());
    EXPECT_FALSE(ended.ReadFailed());  // 145 without a message: the end of the data

    // A batch failing after the first ends reading as a failure too, not as the end.
    Handler later(L"Grid");
    int read = 0;
    while (later.ValueNext()) {
        if (++read == 1024) InjectFault("VeltoValueNextMultiW", 164, "interrupted");
    }
    EXPECT_EQ(read, 1024);
    EXPECT_TRUE(later.ReadFailed());
    EXPECT_EQ(later.LastError(), 164);

    Handler total(L"Total");
    InjectFault("VeltoValueRetrieveW", 999, "no scalar");
    EXPECT_FALSE(total.ValueNext());
    EXPECT_TRUE(total.ReadFailed());
    EXPECT_EQ(total.ErrorMessage(), L"Total: no scalar (error 999)");
}

TEST_F(WrapperTest, TheEndOfTheDataAsksForNoError) {
    Handler grid(L"Grid");
    while (grid.ValueNext()) {
    }
    EXPECT_FALSE(grid.ReadFailed());
    EXPECT_EQ(Calls("VeltoAPILastErrorW"), 0);

    // A refused question for the error of a refused read is itself the failure reported.
    Handler refused(L"Grid");
    InjectFault("VeltoValueNextMultiW", 999, "broken");
    InjectFault("VeltoAPILastErrorW", 777, "no answer");
    EXPECT_FALSE(refused.ValueNext());
    EXPECT_TRUE(refused.ReadFailed());
    EXPECT_EQ(refused.LastError(), 777);
    EXPECT_EQ(refused.ErrorMessage(), L"Grid: no answer (error 777)");
    EXPECT_FALSE(refused.ContinuableError());
}

// Every runtime call that fills a handle's or a domain's metadata raises the runtime's error when
// refused, and the handles made on the way are released.
TEST_F(WrapperTest, RefusedMetadataQueriesRaiseTheRuntimesError) {
    struct Case {
        const char* entryPoint;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"VeltoAttributeType", [] { Handler grid(L"Grid"); }},
        {"VeltoAttributeDimension", [] { Handler grid(L"Grid"); }},
        {"VeltoAttributeSlicing", [] { Handler grid(L"Grid"); }},
        {"VeltoAttributeStorage", [] { Handler grid(L"Grid"); }},
        {"VeltoValueResetHandle", [] { Handler grid(L"Grid"); }},
        {"VeltoSetIsCalendar", [] { VeltoHandle(L"Rows").IsCalendar(); }},
        {"VeltoSetIsCalendar", [] { VeltoHandle(L"d").IsCalendar(); }},
        {"VeltoSetIsCalendar", [] { VeltoHandle(L"Site").IsCalendarValued(); }},
        {"VeltoAPILastErrorW", [] { VeltoHandle(L"Rows").IsCalendar(); }},
        {"VeltoAttributeRootDomain", [] { VeltoHandle(L"d").IsCalendar(); }},
        {"VeltoAttributeFlagsSet", [] { VeltoHandle(L"d").IsCalendar(); }},
        {"VeltoAttributeNameW", [] { VeltoHandle(L"d").IsCalendar(); }},
        {"VeltoAttributeElementRange", [] { VeltoHandle(L"Site").ElementRange(); }},
        {"VeltoAttributeDeclarationDomain", [] { Handler(L"Grid").CurrentElementNameAtDim(0); }},
    };
    const long live = LiveHandles();
    int code = 700;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entryPoint);
        // A code of its own: a refused SetIsCalendar is told by a last error that changed.
        InjectFault(c.entryPoint, ++code, "refused");
        try {
            c.make();
            ADD_FAILURE() << "no error raised";
        } catch (const VeltoRuntimeError& error) {
            EXPECT_EQ(error.code(), code);
            EXPECT_EQ(error.what(), "Error code: " + std::to_string(code) + ", message: refused");
        }
        velto_reference::entry_points::VrDiagClearFaults();
        EXPECT_EQ(LiveHandles(), live);
    }
    // Without a refusal the same questions answer.
    EXPECT_FALSE(VeltoHandle(L"Rows").IsCalendar());
    EXPECT_TRUE(VeltoHandle(L"d").IsCalendar());
    EXPECT_FALSE(VeltoHandle(L"Site").IsCalendarValued());
}

TEST_F(WrapperTest, AHandleTheRuntimeRefusesKeepsItsError) {
    Handler unknown(L"NoSuchIdentifier");
    EXPECT_EQ(unknown.GetHandle(), 0);
    EXPECT_THROW(
        {
            try {
                unknown.GetVeltoHandle().RequireHandle();
            } catch (const VeltoRuntimeError& error) {
                EXPECT_NE(error.code(), 0);
                EXPECT_NE(std::string(error.what()).find("NoSuchIdentifier"), std::string::npos);
                throw;
            }
        },
        VeltoRuntimeError);
    EXPECT_NO_THROW(Handler(L"Grid").GetVeltoHandle().RequireHandle());
}

TEST_F(WrapperTest, ReadsIntegersAndScalars) {
    Handler count(L"Count");
    ASSERT_TRUE(count.ValueNext());
    EXPECT_EQ(count.asInt(), -7);
    EXPECT_EQ(count.asConvertedInt(), -7);  // the 64-bit view of the runtime's 32-bit integer
    EXPECT_DOUBLE_EQ(count.asDouble(0), -7.0);
    EXPECT_DOUBLE_EQ(count.asConvertedDouble(), -7.0);
    EXPECT_FALSE(count.ValueNext());
    velto_reference::entry_points::VrDiagResetCounts();

    Handler total(L"Total");
    EXPECT_EQ(total.Dimension(), 0u);
    ASSERT_TRUE(total.ValueNext());
    EXPECT_DOUBLE_EQ(total.asDouble(0), 4.5);
    EXPECT_FALSE(total.ValueNext());
    EXPECT_EQ(Calls("VeltoValueNextMultiW"), 0);

    total.Value().setAsValue(6.25);
    EXPECT_TRUE(total.ValueAssign(true));  // a scalar is written at once
    Handler again(L"Total");
    ASSERT_TRUE(again.ValueNext());
    EXPECT_DOUBLE_EQ(again.asDouble(0), 6.25);
}

// --- Writing ---

std::vector<int> BigElements(int count) {
    std::vector<int> elements;
    for (int n = 1; n <= count; ++n)
        elements.push_back(WrapperTest::Element(L"Big", Numbered(L"e", n)));
    return elements;
}

void QueueValue(Handler& handler, int element, double value, bool autoCommit) {
    handler.setTuple(0, element);
    handler.Value().setAsValue(value);
    ASSERT_TRUE(handler.ValueAssign(autoCommit));
}

TEST_F(WrapperTest, WritesAFullBatchAtTheLastSlotAndTheRestAtCommitOrDestruction) {
    const std::vector<int> elements = BigElements(1040);
    {
        Handler line(L"Line");
        for (int k = 0; k < 1024; ++k) {
            QueueValue(line, elements[k], k + 1, true);
            EXPECT_EQ(Calls("VeltoValueAssignMultiW"), k == 1023 ? 1 : 0) << "at write " << k;
        }
        for (int k = 1024; k < 1034; ++k) {
            QueueValue(line, elements[k], k + 1, true);
        }
        EXPECT_EQ(Calls("VeltoValueAssignMultiW"), 1);
        EXPECT_EQ(Card(L"Line"), 1024);
        EXPECT_TRUE(line.Commit());
        EXPECT_EQ(Calls("VeltoValueAssignMultiW"), 2);
        EXPECT_EQ(Card(L"Line"), 1034);

        for (int k = 1034; k < 1040; ++k) {
            QueueValue(line, elements[k], k + 1, true);
        }
    }
    EXPECT_EQ(Calls("VeltoValueAssignMultiW"), 3);  // the destructor flushed the last six
    EXPECT_EQ(Card(L"Line"), 1040);
    EXPECT_DOUBLE_EQ(DoubleAt(L"Line", elements[1039]), 1040.0);
}

TEST_F(WrapperTest, ABatchNeverOutgrowsItsSlotsWhenTheCallerSkipsNeedsCommit) {
    const std::vector<int> elements = BigElements(1025);
    Handler line(L"Line");
    for (int k = 0; k < 1024; ++k) {
        QueueValue(line, elements[k], 1.0, false);
    }
    EXPECT_TRUE(line.NeedsCommit());
    EXPECT_EQ(Calls("VeltoValueAssignMultiW"), 0);
    QueueValue(line, elements[1024], 2.0, false);  // the full batch goes first
    EXPECT_EQ(Calls("VeltoValueAssignMultiW"), 1);
    EXPECT_FALSE(line.NeedsCommit());
    EXPECT_TRUE(line.Commit());
    EXPECT_EQ(Card(L"Line"), 1025);
}

TEST_F(WrapperTest, WritesStringValuesThroughTheNumericForm) {
    const int element = Element(L"Big", L"e500");
    {
        Handler label(L"Label");
        label.setTuple(0, element);
        label.Value().setAsValue(std::string("\xc3\xa9t\xc3\xa9"));
        ASSERT_TRUE(label.ValueAssign(false));
    }
    Handler read(L"Label");
    bool found = false;
    while (read.ValueNext()) {
        if (read.tuple(0) == element) {
            found = true;
            EXPECT_EQ(std::wstring(read.asString()), L"\u00e9t\u00e9");
            EXPECT_EQ(read.Value().asStringA(), "\xc3\xa9t\xc3\xa9");
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(WrapperTest, AFailedValueBatchFailsTheWriteThatFlushedIt) {
    const std::vector<int> elements = BigElements(1024);
    Handler line(L"Line");
    for (int k = 0; k < 1023; ++k) {
        QueueValue(line, elements[k], 1.0, true);
    }
    InjectFault("VeltoValueAssignMultiW", 999, "refused");
    line.setTuple(0, elements[1023]);
    line.Value().setAsValue(1.0);
    EXPECT_FALSE(line.ValueAssign(true));
    EXPECT_EQ(line.LastError(), 999);
    EXPECT_EQ(line.ErrorMessage(), L"Line: refused (error 999)");
    EXPECT_FALSE(line.ContinuableError());
    EXPECT_EQ(Card(L"Line"), 0);
    EXPECT_TRUE(line.Commit());  // the refused batch is not sent twice
    EXPECT_EQ(Calls("VeltoValueAssignMultiW"), 1);
}

TEST_F(WrapperTest, AFailedLastFlushInTheDestructorIsReportedOnStandardError) {
    const std::vector<int> elements = BigElements(2);
    testing::internal::CaptureStderr();
    {
        Handler line(L"Line");
        QueueValue(line, elements[0], 1.0, false);
        InjectFault("VeltoValueAssignMultiW", 999, "refused");
    }
    {
        Handler committed(L"Line");  // committed by its caller: nothing left for the destructor
        QueueValue(committed, elements[1], 1.0, false);
        EXPECT_TRUE(committed.Commit());
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error writing the last values of Line when its handler was destroyed: "
              "Line: refused (error 999)\n");
    EXPECT_EQ(Card(L"Line"), 1);
}

void QueueMembership(Handler& set, int element, int member) {
    set.setTuple(0, element);
    set.Value().setAsInt(member);
    ASSERT_TRUE(set.ValueAssign(false));
}

TEST_F(WrapperTest, SetMembershipOneAddsElementsAndZeroRemovesThem) {
    const int r1 = Element(L"Rows", L"r1");
    const int r2 = Element(L"Rows", L"r2");
    {
        Handler small(L"Small");
        QueueMembership(small, r2, 1);
        QueueMembership(small, r1, 0);
        EXPECT_EQ(Calls("VeltoSetAddElementRecursiveMulti"), 0);
        ASSERT_TRUE(small.Commit());
    }
    EXPECT_EQ(Calls("VeltoSetAddElementRecursiveMulti"), 1);
    EXPECT_EQ(Calls("VeltoValueAssignMultiW"), 1);
    EXPECT_TRUE(Contains(L"Small", r2));
    EXPECT_FALSE(Contains(L"Small", r1));
}

TEST_F(WrapperTest, MembershipChangesOfOneElementActInOrder) {
    const int r2 = Element(L"Rows", L"r2");
    const int r4 = Element(L"Rows", L"r4");
    const std::vector<std::vector<int>> sequences = {{1, 0, 1},       {0, 1}, {1, 0}, {0, 1, 0},
                                                     {1, 1, 0, 0, 1}, {0},    {1}};
    for (const std::vector<int>& sequence : sequences) {
        SCOPED_TRACE(::testing::PrintToString(sequence));
        Handler small(L"Small");
        for (int member : sequence) {
            QueueMembership(small, r2, member);
            QueueMembership(small, r4, 1 - member);
        }
        ASSERT_TRUE(small.Commit());
        EXPECT_EQ(Contains(L"Small", r2), sequence.back() == 1);
        EXPECT_EQ(Contains(L"Small", r4), sequence.back() == 0);
    }
}

TEST_F(WrapperTest, ValuesQueuedBehindAFailedElementAdditionAreStillSent) {
    const int r1 = Element(L"Rows", L"r1");
    const int r3 = Element(L"Rows", L"r3");
    Handler small(L"Small");
    QueueMembership(small, r3, 1);
    QueueMembership(small, r1, 0);

    InjectFault("VeltoSetAddElementRecursiveMulti", 999, "refused");
    EXPECT_FALSE(small.Commit());
    EXPECT_EQ(Calls("VeltoValueAssignMultiW"), 1);
    EXPECT_FALSE(Contains(L"Small", r1));  // the queued removal arrived
    EXPECT_FALSE(Contains(L"Small", r3));
    EXPECT_EQ(small.LastError(), 999);
    EXPECT_EQ(small.ErrorMessage(), L"Small: refused (error 999)");
    EXPECT_FALSE(small.ContinuableError());

    // When both calls of a flush fail, the error of the first is kept.
    QueueMembership(small, r3, 1);
    QueueMembership(small, r1, 0);
    InjectFault("VeltoSetAddElementRecursiveMulti", 998, "first");
    InjectFault("VeltoValueAssignMultiW", 999, "second");
    EXPECT_FALSE(small.Commit());
    EXPECT_EQ(small.LastError(), 998);
    EXPECT_EQ(small.ErrorMessage(), L"Small: first (error 998)");
    EXPECT_EQ(Calls("VeltoValueAssignMultiW"), 2);

    // The batch starts empty again: a later flush sends only what came after.
    QueueMembership(small, r3, 1);
    EXPECT_TRUE(small.Commit());
    EXPECT_EQ(Calls("VeltoValueAssignMultiW"), 2);
    EXPECT_TRUE(Contains(L"Small", r3));
}

// --- Set elements and names ---

TEST_F(WrapperTest, AddSetElementTrimsCachesAndQueuesTheElement) {
    Handler plants(L"Plants");
    std::wstring name = L"  abc\t";
    const int abc = plants.AddSetElement(name, false, false, false);
    ASSERT_NE(abc, 0);
    EXPECT_EQ(name, L"abc");
    EXPECT_EQ(Calls("VeltoSetElementNumberW"), 1);
    std::wstring again = L"  abc\t";
    EXPECT_EQ(plants.AddSetElement(again, false, false, false), abc);
    EXPECT_EQ(Calls("VeltoSetElementNumberW"), 1);  // cached under the untrimmed name
    EXPECT_EQ(plants.GetSetElementNameA(abc), "abc");

    std::wstring longName = L" " + std::wstring(300, L'n');
    const int longElement = plants.AddSetElement(longName, false, false, false);
    EXPECT_EQ(longName, std::wstring(300, L'n'));  // trimmed, never cut
    EXPECT_EQ(plants.GetSetElementNameA(longElement), std::string(300, 'n'));

    EXPECT_EQ(Card(L"Plants"), 2);  // queued, not yet sent
    EXPECT_TRUE(plants.Commit());
    EXPECT_EQ(Card(L"Plants"), 4);
    EXPECT_TRUE(Contains(L"Plants", abc));
}

TEST(VeltoIOHandlerTrim, StripsBlanksAndBlanksControlCharactersButNeverCuts) {
    const wchar_t* blanks = L" \t\n\r\f\v\uFEFF";
    struct Case {
        std::wstring in;
        std::wstring out;
    };
    for (const Case& c :
         {Case{L"\uFEFF  a\x01"
               L"b\r\n",
               L"a b"},
          Case{L" \t ", L""}, Case{L"x" + std::wstring(300, L'y'), L"x" + std::wstring(300, L'y')},
          Case{L"a" + std::wstring(260, L' ') + L"b", L"a" + std::wstring(260, L' ') + L"b"}}) {
        std::wstring s = c.in;
        EXPECT_EQ(Handler::TrimElementName(s, blanks), c.out);
        EXPECT_EQ(s, c.out);
        s = c.in;
        EXPECT_EQ(Handler::trim255(s, blanks), c.out);  // the former name does the same
    }
}

TEST_F(WrapperTest, AddSetElementByUtf8NameAndOnlyExisting) {
    Handler plants(L"Plants");
    const int south = plants.AddSetElement(std::string("South "), true, false);
    EXPECT_EQ(south, Element(L"Plants", L"South"));
    const long calls = Calls("VeltoSetNameToElementW");
    EXPECT_EQ(plants.AddSetElement(std::string("South "), true, false), south);
    EXPECT_EQ(Calls("VeltoSetNameToElementW"), calls);

    EXPECT_EQ(plants.AddSetElement(std::string("Nowhere"), true, false), 0);
    EXPECT_NE(plants.AddSetElement(std::string("Gen\xc3\xa8ve"), false, false), 0);
    EXPECT_TRUE(plants.Commit());
    EXPECT_EQ(Card(L"Plants"), 3);  // Nowhere was only looked up
    EXPECT_THROW(plants.AddSetElement(std::string("bad\xff"), false, false), std::range_error);
}

TEST_F(WrapperTest, AddSetElementOnAParameterIsRefusedWithoutARuntimeCall) {
    Handler line(L"Line");
    std::wstring name = L"e1";
    EXPECT_EQ(line.AddSetElement(name, false, false, false), 0);
    EXPECT_EQ(line.GetSetElementNameA(1), "");
    EXPECT_EQ(Calls("VeltoSetElementNumberW"), 0);
    EXPECT_EQ(Calls("VeltoSetNameToElementW"), 0);
    EXPECT_EQ(Calls("VeltoSetElementToNameW"), 0);
}

TEST_F(WrapperTest, ElementNamesAreCachedPerHandler) {
    Handler rows(L"Rows");
    const int r7 = Element(L"Rows", L"r7");
    EXPECT_EQ(rows.GetSetElementNameA(r7), "r7");
    EXPECT_EQ(rows.GetSetElementNameA(r7), "r7");
    EXPECT_EQ(Calls("VeltoSetElementToNameW"), 1);
    EXPECT_EQ(rows.GetSetElementNameA(0), "");
    EXPECT_EQ(rows.GetSetElementNameA(99999), "");  // unknown: empty, and asked again next time
    EXPECT_EQ(rows.GetSetElementNameA(99999), "");
    EXPECT_EQ(Calls("VeltoSetElementToNameW"), 3);
}

TEST_F(WrapperTest, ElementNamesOfAnyLengthRoundTrip) {
    const std::wstring longName = L"p" + std::wstring(4000, L'q');
    int element = 0;
    {
        Handler plants(L"Plants");
        std::wstring name = longName;
        element = plants.AddSetElement(name, false, false, false);
        ASSERT_TRUE(plants.Commit());
    }
    {
        Handler count(L"Count");
        count.setTuple(0, element);
        count.Value().setAsValue(int64_t{5});
        ASSERT_TRUE(count.ValueAssign(false));
        ASSERT_TRUE(count.Commit());
    }
    Handler count(L"Count");
    std::wstring readName;
    while (count.ValueNext()) {
        if (count.asInt() == 5) readName = count.CurrentElementNameAtDim(0);
    }
    EXPECT_EQ(readName, longName);
    Handler plants(L"Plants");
    EXPECT_EQ(plants.AddSetElement(___convert(readName), true, false), element);
    EXPECT_EQ(plants.GetSetElementNameA(element), ___convert(longName));
    EXPECT_EQ(VeltoDeclarationDomain(count.GetHandle()).ElementNameAtDim(0, element), longName);
}

TEST_F(WrapperTest, ElementValueNameNamesTheRangeElement) {
    Handler site(L"Site");
    ASSERT_TRUE(site.ValueNext());
    EXPECT_EQ(site.ElementValueName(site.asInt()), L"South");
    EXPECT_EQ(site.GetVeltoHandle().ElementRange(), L"Plants");
}

// --- Calendars ---

TEST_F(WrapperTest, CalendarElementsConvertToDatesAndBack) {
    Handler days(L"Days");
    int element = 0;
    ASSERT_EQ(days.DateToCalendarElement(2024, 1, 15, 0, 0, 0, element), 1);
    EXPECT_EQ(days.GetSetElementNameA(element), "2024-01-15");
    int year = 0, month = 0, day = 0, hour = -1, minute = -1, second = -1;
    ASSERT_EQ(days.CalendarElementToDate(element, year, month, day, hour, minute, second), 1);
    EXPECT_EQ(std::vector<int>({year, month, day, hour, minute, second}),
              std::vector<int>({2024, 1, 15, 0, 0, 0}));

    Handler index(L"d");  // an index goes through its root set
    EXPECT_TRUE(index.GetVeltoHandle().IsCalendar());
    EXPECT_NE(index.GetCalendarHandle(), index.GetHandle());
    int viaIndex = 0;
    ASSERT_EQ(index.DateToCalendarElement(2024, 1, 15, 0, 0, 0, viaIndex), 1);
    EXPECT_EQ(viaIndex, element);
}

TEST_F(WrapperTest, CalendarConversionsOnOtherSetsDoNothing) {
    Handler plants(L"Plants");
    int element = 77, year = 1, month = 2, day = 3, hour = 4, minute = 5, second = 6;
    EXPECT_EQ(plants.DateToCalendarElement(2024, 1, 15, 0, 0, 0, element), 0);
    EXPECT_EQ(plants.CalendarElementToDate(1, year, month, day, hour, minute, second), 0);
    EXPECT_EQ(element, 77);
    EXPECT_EQ(std::vector<int>({year, month, day, hour, minute, second}),
              std::vector<int>({1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(Calls("VeltoSetDateToElement") + Calls("VeltoSetElementToDate"), 0);
}

TEST_F(WrapperTest, CalendarTestsAskTheRuntimeOnce) {
    VeltoHandle grid(L"Grid");
    EXPECT_FALSE(grid.IsCalendar());
    EXPECT_EQ(Calls("VeltoSetIsCalendar"), 0);

    VeltoHandle days(L"Days");
    EXPECT_TRUE(days.IsCalendar());
    EXPECT_TRUE(days.IsCalendar());
    EXPECT_EQ(Calls("VeltoSetIsCalendar"), 1);
    EXPECT_EQ(days.CalendarHandle(), days.Handle());

    VeltoHandle when(L"When");
    EXPECT_TRUE(when.IsCalendarValued());
    VeltoHandle site(L"Site");
    EXPECT_FALSE(site.IsCalendarValued());
    const long calls = Calls("VeltoSetIsCalendar");
    EXPECT_TRUE(when.IsCalendarValued());
    EXPECT_FALSE(site.IsCalendarValued());
    EXPECT_EQ(Calls("VeltoSetIsCalendar"), calls);
}

// --- Handles and domains ---

TEST_F(WrapperTest, HandleAttributesAndUnknownNames) {
    VeltoHandle grid(L"Grid");
    EXPECT_EQ(grid.Type(), 30);
    EXPECT_EQ(grid.Dimension(), 2u);
    EXPECT_EQ(grid.StorageType(), VeltoStorageType::Double);
    EXPECT_EQ(grid.ElementRange(), L"");
    EXPECT_EQ(Calls("VeltoAttributeElementRange"), 0);

    VeltoHandle rows(L"Rows");
    EXPECT_EQ(rows.StorageType(), VeltoStorageType::Int);  // the runtime says Binary

    VeltoHandle adopted(grid.Handle());
    EXPECT_EQ(adopted.Name(), L"Grid");

    const long live = LiveHandles();
    {
        VeltoHandle unknown(L"NoSuchIdentifier");
        EXPECT_EQ(unknown.Handle(), 0);
        Handler unknownHandler(L"NoSuchIdentifier");
        EXPECT_EQ(unknownHandler.GetHandle(), 0);
        EXPECT_FALSE(unknownHandler.ValueNext());
    }
    EXPECT_EQ(Calls("VeltoIdentifierHandleDelete"), 0);
    EXPECT_EQ(LiveHandles(), live);
}

TEST_F(WrapperTest, DomainsNameElementsAndReleaseTheirSets) {
    VeltoHandle grid(L"Grid");
    const long live = LiveHandles();
    {
        VeltoDeclarationDomain domain;
        domain.SetHandle(grid.Handle());
        EXPECT_EQ(domain.Name(), L"Grid");
        EXPECT_EQ(domain.Dimension(), 2u);
        EXPECT_EQ(domain.ElementNameAtDim(1, Element(L"Cols", L"c9")), L"c9");
        EXPECT_EQ(domain.ElementNameAtDim(2, 1), L"");
        EXPECT_EQ(domain[2], 0);
        EXPECT_EQ(LiveHandles(), live + 2);
    }
    EXPECT_EQ(LiveHandles(), live);

    VeltoHandle site(L"Site");
    {
        VeltoRangeDomain range;
        range.SetHandle(site.Handle());
        EXPECT_EQ(range.Dimension(), 1u);
        EXPECT_EQ(range.FullDimension(), 0u);
        EXPECT_EQ(range.ElementNameAtDim(0, Element(L"Plants", L"North")), L"North");
        EXPECT_EQ(LiveHandles(), live + 2);  // site itself and the range set
    }
    EXPECT_EQ(LiveHandles(), live + 1);

    const long calls = Calls("VeltoAttributeDimension");
    VeltoRootDomain empty(0);
    EXPECT_EQ(empty.Dimension(), 0u);
    EXPECT_EQ(Calls("VeltoAttributeDimension"), calls);
}

TEST_F(WrapperTest, AHandlerReleasesEveryHandleItObtained) {
    const long live = LiveHandles();
    {
        Handler site(L"Site");
        ASSERT_TRUE(site.ValueNext());
        site.CurrentElementNameAtDim(0);
        site.ElementValueName(site.asInt());
        site.GetVeltoHandle().ElementRange();
        site.GetVeltoHandle().IsCalendarValued();
        Handler index(L"d");
        index.GetVeltoHandle().IsCalendar();
        EXPECT_GT(LiveHandles(), live + 2);
    }
    EXPECT_EQ(LiveHandles(), live);
}

// --- Recorded errors ---

struct ErrorCase {
    int code;
    bool hasMessage;
    bool continuable;
};

TEST_F(WrapperTest, RecordedErrorsFollowTheirCodes) {
    for (const ErrorCase& c :
         {ErrorCase{124, false, true}, ErrorCase{145, false, true}, ErrorCase{164, true, true},
          ErrorCase{125, true, true}, ErrorCase{999, true, false}}) {
        SCOPED_TRACE(c.code);
        Handler grid(L"Grid");
        InjectFault("VeltoValueNextMultiW", c.code, "boom");
        EXPECT_FALSE(grid.ValueNext());
        EXPECT_EQ(grid.LastError(), c.code);
        EXPECT_EQ(grid.ErrorMessage(),
                  c.hasMessage ? L"Grid: boom (error " + std::to_wstring(c.code) + L")" : L"");
        EXPECT_EQ(grid.ContinuableError(), c.continuable);
    }
}

TEST_F(WrapperTest, ANonContinuableErrorStaysSo) {
    Handler line(L"Line");
    int card = 0;
    for (int code : {999, 124, 164}) {
        InjectFault("VeltoValueCard", code, "boom");
        EXPECT_EQ(getVelto()->ValueCard(line.GetHandle(), &card), 0);
        line.ReadVeltoError();
        EXPECT_EQ(line.LastError(), code);
        EXPECT_FALSE(line.ContinuableError());
    }
}

// --- Buffer pool ---

TEST_F(WrapperTest, BlocksAreTakenOnFirstUseAndOneIsKeptIdle) {
    using Block = Handler::ArrayData;
    const int before = Block::LiveBlocks();
    {
        Handler grid(L"Grid");
        Handler label(L"Label");
        EXPECT_EQ(Block::LiveBlocks(), before);  // naming and counting need no block
        ASSERT_TRUE(grid.ValueNext());
        ASSERT_TRUE(label.ValueNext());
        EXPECT_EQ(Block::LiveBlocks(), before + 2);
    }
    EXPECT_EQ(Block::LiveBlocks(), before);
    Block* idle = Block::Idle().load();
    ASSERT_NE(idle, nullptr);  // one kept, the other unmapped
    // The label's block, returned first, is the one kept: its string area went back to the
    // system, so the texts it held read as zero on every whole page.
    EXPECT_FALSE(idle->m_textsUsed);
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / sizeof(wchar_t);
    const std::size_t skip =
        (page - (reinterpret_cast<std::uintptr_t>(idle->m_buf) / sizeof(wchar_t)) % page) % page;
    const std::size_t whole = (Handler::StringAreaSize - skip) / page * page;
    EXPECT_EQ(std::count(idle->m_buf + skip, idle->m_buf + skip + whole, L'\0'),
              static_cast<std::ptrdiff_t>(whole));

    // The idle block, holding the grid's tuples and values, serves a text read next: every slot
    // a read uses is set before the runtime fills it.
    Handler label(L"Label");
    std::map<int, std::wstring> texts;
    while (label.ValueNext()) texts[label.tuple(0)] = label.asString();
    EXPECT_FALSE(label.ReadFailed());
    EXPECT_EQ(Block::Idle().load(), nullptr);
    ASSERT_EQ(texts.size(), static_cast<size_t>(kLabels + 1));
    EXPECT_EQ(texts.begin()->second, L"label 1");
    EXPECT_EQ(texts.rbegin()->second, std::wstring(2000, L'x'));
    Handler grid(L"Grid");
    int read = 0;
    while (grid.ValueNext()) {
        const std::wstring row = grid.CurrentElementNameAtDim(0);
        const std::wstring col = grid.CurrentElementNameAtDim(1);
        ASSERT_EQ(grid.asDouble(0), GridValue(std::stoi(row.substr(1)), std::stoi(col.substr(1))));
        ++read;
    }
    EXPECT_EQ(read, kGridSide * kGridSide);
    EXPECT_EQ(Block::LiveBlocks(), before + 2);
}

// --- Interface holder ---

TEST_F(WrapperTest, WrapperObjectsUseTheInterfaceInstalledLast) {
    auto second = veltoifc_2_21::createUnicodeInterface(true, VR_RUNTIME_DIR);
    ASSERT_TRUE(second);
    ASSERT_NE(second.get(), s_velto.get());
    VeltoFactory::setVelto(second);
    EXPECT_EQ(getVelto(false, nullptr), second.get());
    EXPECT_EQ(second.use_count(), 2);  // shared with the holder
    {
        Handler grid(L"Grid");
        EXPECT_NE(grid.GetHandle(), 0);
    }
    VeltoFactory::setVelto(s_velto);
    EXPECT_EQ(second.use_count(), 1);
    EXPECT_EQ(VeltoFactory::getVelto(), s_velto);
}

}  // namespace
