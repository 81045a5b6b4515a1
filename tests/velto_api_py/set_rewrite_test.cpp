// Rewriting a set with two levels of subsets on the reference runtime: members that stay keep
// every subset membership, in each subset's own order, and the values over the subsets; a
// rewrite rolled back leaves everything as it was.
#include <velto_engines/SetRewrite.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <veltoifc/VeltoCodes.h>

#include <velto-api-wrapper/VeltoFactory.h>

namespace {

using velto_gateway::Gateway;
using velto_gateway::Interface;
using Names = std::vector<std::wstring>;

std::wstring write_project() {
    // One file per test: ctest runs the tests of this program in parallel processes.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("set_rewrite_test_") + test->name() + ".json";
    // The name of a parameterised test contains a slash before the case label, which would make
    // the path point into a directory that does not exist.
    std::ranges::replace(name, '/', '_');
    const auto path = std::filesystem::temp_directory_path() / name;
    // Sweet lists Pie before Cake while Products lists Cake before Pie. A rewrite that rebuilt the
    // subset in its parent's order would therefore show up in the members.
    std::ofstream(path) << R"({"roots": [{"name": "Main", "nodes": [
      {"kind": "set", "name": "Products", "index": ["p"],
       "elements": ["Bread", "Rolls", "Cake", "Pie"]},
      {"kind": "set", "name": "Sweet", "subset_of": "Products", "index": ["s"],
       "elements": ["Pie", "Cake"]},
      {"kind": "set", "name": "Fruity", "subset_of": "Sweet", "index": ["f"],
       "elements": ["Pie"]},
      {"kind": "parameter", "name": "Sugar", "domain": ["s"], "data": [["Pie", 3], ["Cake", 4]]},
      {"kind": "string_parameter", "name": "Filling", "domain": ["f"],
       "data": [["Pie", "cherry"]]}]}]})";
    return L"\"" + path.wstring() + L"\"";
}

// Every identifier of the project above: the three nested sets, and the two parameters whose
// values depend on Sweet and Fruity.
const std::vector<velto_engines::ModelNode> nodes{{L"Products", velto_codes::SetNode},
                                                  {L"Sweet", velto_codes::SetNode},
                                                  {L"Fruity", velto_codes::SetNode},
                                                  {L"Sugar", velto_codes::ParameterNode},
                                                  {L"Filling", velto_codes::StringParameterNode}};

struct Case {
    // Becomes the last part of the test's name, so it must be unique among the cases and hold only
    // letters, digits and underscores.
    const char* label;
    std::wstring set;
    Names names;
    // What the sets hold afterwards, and how many values show over Sweet and over Fruity.
    Names products, sweet, fruity;
    int sugar, filling;
};

class SetRewriteTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        auto runtime = veltoifc_2_21::createUnicodeInterface(true, VELTOPY_RUNTIME_DIR);
        ASSERT_TRUE(runtime);
        gateway.open(runtime);
        gateway.check(gateway.runtime().ProjectOpen(write_project().c_str(), &project));
    }
    void TearDown() override {
        gateway.release_all();
        gateway.runtime().ProjectClose(project, 0);
    }

    // Makes a new handle at each call. None is released by the helpers; TearDown frees them all
    // together.
    int handle(const std::wstring& name) {
        return gateway.create_data_handle(name, velto_codes::DataHandleFlags);
    }
    // Gives the names in the order the runtime holds the elements, so comparing two results
    // compares order as well as membership.
    Names members(const std::wstring& set) {
        const int set_handle = handle(set);
        Names names;
        for (const int element : velto_engines::set_members(gateway, set_handle)) {
            names.push_back(gateway.text(&Interface::SetElementToName, set_handle, element));
        }
        return names;
    }
    // Counts the values that show over the current domain. Once Pie has left Sweet, the count for
    // Sugar falls from 2 to 1.
    int values(const std::wstring& identifier) {
        return gateway.number(&Interface::ValueCard, handle(identifier));
    }
    std::map<std::wstring, Names> sets() {
        return {{L"Products", members(L"Products")},
                {L"Sweet", members(L"Sweet")},
                {L"Fruity", members(L"Fruity")}};
    }
    // Runs the rewrite inside a gateway call, so that what it changes is recorded in the gateway's
    // journal, which the second test rolls back.
    void rewrite(const Case& c) {
        const velto_engines::SetNode set{c.set, handle(c.set), velto_codes::SetNode, 0};
        gateway.call("add_set_values", [&] {
            velto_engines::rewrite_set(gateway, set, c.names, [] { return nodes; });
        });
    }

    Gateway gateway;
    int project = 0;
};

// All three sets are checked in every case, whichever one is rewritten, since a change to Products
// reaches down to its subsets and a change to Sweet must leave Products alone.
TEST_P(SetRewriteTest, MembersThatStayKeepEverySubsetAndTheirValues) {
    const Case& c = GetParam();
    rewrite(c);
    EXPECT_EQ(members(L"Products"), c.products);
    EXPECT_EQ(members(L"Sweet"), c.sweet);
    EXPECT_EQ(members(L"Fruity"), c.fruity);
    EXPECT_EQ(values(L"Sugar"), c.sugar);
    EXPECT_EQ(values(L"Filling"), c.filling);
}

TEST_P(SetRewriteTest, ARewriteRolledBackLeavesEverythingAsItWas) {
    const auto before = sets();
    // The scope has to be open before the rewrite. It keeps the records of a call that succeeded,
    // so that they can still be undone afterwards.
    gateway.journal().begin();
    rewrite(GetParam());
    gateway.journal().rollback();
    EXPECT_EQ(sets(), before);
    // The counts the project starts with: Sugar has values for Pie and Cake, Filling one for Pie.
    EXPECT_EQ(values(L"Sugar"), 2);
    EXPECT_EQ(values(L"Filling"), 1);
}

// Each case gives the label, the set to rewrite, its new members, the expected members of
// Products, Sweet and Fruity, and the two value counts. In ReorderWithRemovals, Products keeps
// Cake and Bread: Sweet loses Pie and keeps Cake, Fruity ends up empty, Sugar shows 1 value and
// Filling none.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetRewriteTest,
    ::testing::Values(
        // A reorder: nothing else changes.
        Case{"Reorder",
             L"Products",
             {L"Rolls", L"Bread", L"Cake", L"Pie"},
             {L"Rolls", L"Bread", L"Cake", L"Pie"},
             {L"Pie", L"Cake"},
             {L"Pie"},
             2,
             1},
        // A reorder with an addition.
        Case{"ReorderWithAnAddition",
             L"Products",
             {L"Pie", L"Scone", L"Bread", L"Cake", L"Rolls"},
             {L"Pie", L"Scone", L"Bread", L"Cake", L"Rolls"},
             {L"Pie", L"Cake"},
             {L"Pie"},
             2,
             1},
        // A reorder with removals: Pie leaves every subset and its values hide.
        Case{"ReorderWithRemovals",
             L"Products",
             {L"Cake", L"Bread"},
             {L"Cake", L"Bread"},
             {L"Cake"},
             {},
             1,
             0},
        // A subset reordered: its own subset keeps its member.
        Case{"SubsetReorder",
             L"Sweet",
             {L"Cake", L"Pie"},
             {L"Bread", L"Rolls", L"Cake", L"Pie"},
             {L"Cake", L"Pie"},
             {L"Pie"},
             2,
             1}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

}  // namespace
